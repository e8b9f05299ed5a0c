import { Component } from 'react';
import type { ErrorInfo, MouseEvent, ReactNode } from 'react';
import iconUrl from '../assets/icon.png';
import { api } from '../bridge';
import type { Language } from '../bridge/types';
import { translate } from '../i18n/translate';
import type { TextKey } from '../i18n/translate';
import { CloseIcon, MinimiseIcon } from './icons';

interface State {
  error: Error | null;
}

interface Props {
  children: ReactNode;
  onReload?: () => void;
  /** The boundary fills the window: the error screen keeps a title bar to move, minimise and close it. */
  frame?: boolean;
}

// The boundary stands outside the settings (they may be what failed): the language is the one the
// settings last put on the document.
const text = (key: TextKey): string => {
  const lang = document.documentElement.lang;
  return translate((lang === 'en' ? 'en' : 'ru') satisfies Language, key);
};

const runtime = (fn: () => void) => {
  try {
    fn();
  } catch (err) {
    console.warn('window operation failed', err);
  }
};

function ErrorTitleBar() {
  const drag = (e: MouseEvent<HTMLElement>) => {
    if (e.button !== 0 || (e.target as Element).closest('button')) return;
    runtime(() => api.runtime.startDrag());
  };
  return (
    <header className="titlebar titlebar-mini" onMouseDown={drag}>
      <div className="titlebar-brand">
        <img className="titlebar-logo" src={iconUrl} alt="" width={18} height={18} />
        <span className="titlebar-title">Tavrolin</span>
      </div>
      <div className="titlebar-right">
        <div className="window-buttons">
          <button type="button" className="window-button" aria-label={text('window.minimise')} onClick={() => runtime(() => api.runtime.minimise())}>
            <MinimiseIcon />
          </button>
          <button type="button" className="window-button close" aria-label={text('window.close')} onClick={() => runtime(() => api.runtime.quit())}>
            <CloseIcon />
          </button>
        </div>
      </div>
    </header>
  );
}

/**
 * Keeps the window usable when a screen fails to render: the failure goes to the launcher log (the
 * console is forwarded there) and the player gets a way to reload the page instead of a blank window.
 */
export class ErrorBoundary extends Component<Props, State> {
  override state: State = { error: null };

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  override componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error(error, info.componentStack ?? '');
  }

  override render(): ReactNode {
    if (!this.state.error) return this.props.children;
    const screen = (
      <div className="error-screen" role="alert">
        <h1>{text('error.title')}</h1>
        <p className="muted clamp-2" title={this.state.error.message}>
          {this.state.error.message}
        </p>
        <button
          type="button"
          className="primary-button"
          onClick={() => {
            if (!this.props.onReload) {
              window.location.reload();
              return;
            }
            this.props.onReload();
            this.setState({ error: null });
          }}
        >
          {text('error.reload')}
        </button>
      </div>
    );
    if (!this.props.frame) return screen;
    return (
      <div className="error-window">
        <ErrorTitleBar />
        {screen}
      </div>
    );
  }
}
