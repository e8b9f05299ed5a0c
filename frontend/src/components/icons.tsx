// Icons drawn inline, so that they look the same on systems without an emoji or symbol font.
import type { ReactNode } from 'react';

function Svg({ children, size = 14 }: { children: ReactNode; size?: number }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.6}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export const MinimiseIcon = () => (
  <Svg>
    <path d="M3 12h10" />
  </Svg>
);
export const MaximiseIcon = () => (
  <Svg>
    <rect x="3" y="3" width="10" height="10" rx="1" />
  </Svg>
);
export const RestoreIcon = () => (
  <Svg>
    <rect x="3" y="5.5" width="7.5" height="7.5" rx="1" />
    <path d="M5.5 5.5V3.5a.5.5 0 0 1 .5-.5h6.5a.5.5 0 0 1 .5.5V10a.5.5 0 0 1-.5.5h-2" />
  </Svg>
);
export const CloseIcon = ({ size }: { size?: number }) => (
  <Svg size={size}>
    <path d="M4 4l8 8M12 4l-8 8" />
  </Svg>
);
export const SuccessIcon = () => (
  <Svg size={18}>
    <circle cx="8" cy="8" r="6.5" />
    <path d="M5 8.2l2 2 4-4.2" />
  </Svg>
);
export const ErrorIcon = () => (
  <Svg size={18}>
    <circle cx="8" cy="8" r="6.5" />
    <path d="M5.8 5.8l4.4 4.4M10.2 5.8l-4.4 4.4" />
  </Svg>
);
export const WarningIcon = () => (
  <Svg size={18}>
    <path d="M8 2.2l6.2 11H1.8z" />
    <path d="M8 6.5v3M8 11.5v.01" />
  </Svg>
);
export const InfoIcon = () => (
  <Svg size={18}>
    <circle cx="8" cy="8" r="6.5" />
    <path d="M8 7.2v4M8 4.8v.01" />
  </Svg>
);
export const FolderIcon = () => (
  <Svg>
    <path d="M2 4.5a1 1 0 0 1 1-1h3l1.5 1.5H13a1 1 0 0 1 1 1V12a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1z" />
  </Svg>
);
export const GearIcon = () => (
  <Svg>
    <circle cx="8" cy="8" r="2.2" />
    <path d="M8 1.8v1.7M8 12.5v1.7M1.8 8h1.7M12.5 8h1.7M3.6 3.6l1.2 1.2M11.2 11.2l1.2 1.2M3.6 12.4l1.2-1.2M11.2 4.8l1.2-1.2" />
  </Svg>
);
export const ConsoleIcon = () => (
  <Svg>
    <rect x="1.8" y="2.8" width="12.4" height="10.4" rx="1.2" />
    <path d="M4.5 6.5 6.5 8.2 4.5 10M8 10.2h3.5" />
  </Svg>
);
export const EyeIcon = ({ crossed }: { crossed?: boolean }) => (
  <Svg size={16}>
    <path d="M1.5 8s2.4-4.5 6.5-4.5S14.5 8 14.5 8 12.1 12.5 8 12.5 1.5 8 1.5 8z" />
    <circle cx="8" cy="8" r="2" />
    {crossed && <path d="M2.5 13.5l11-11" />}
  </Svg>
);
