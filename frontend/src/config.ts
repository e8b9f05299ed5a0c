// Network hosts the page links to and loads pictures from. The launcher names them at start
// (window.tavrolin.config.hosts): a development launcher pointed at a development network on ports
// of its own shows that network's pictures. The values fixed when the page was built
// (VITE_TAVROLIN_* variables, development defaults in .env; scripts/release sets the release build's)
// stand in for any host the launcher does not name.

export interface Hosts {
  /** The content network: static pictures and skins. */
  content: string;
  /** The public site (password recovery). */
  site: string;
  /** The account site. */
  account: string;
  /** The sign-in site (registration). */
  signIn: string;
}

function base(value: unknown): string | undefined {
  if (typeof value !== 'string') return undefined;
  const v = value.trim().replace(/\/+$/, '');
  return /^https?:\/\/[^/\s?#@]+(\/[^\s?#]*)?$/i.test(v) ? v : undefined;
}

/** Each host from the launcher when it names a usable http(s) address, else from the build. */
export function resolveHosts(given: Partial<Record<keyof Hosts, unknown>> | undefined, built: Hosts): Hosts {
  const pick = (name: keyof Hosts) => base(given?.[name]) ?? built[name];
  return { content: pick('content'), site: pick('site'), account: pick('account'), signIn: pick('signIn') };
}

const built: Hosts = {
  content: base(import.meta.env.VITE_TAVROLIN_CONTENT_URL) ?? '',
  site: base(import.meta.env.VITE_TAVROLIN_SITE_URL) ?? '',
  account: base(import.meta.env.VITE_TAVROLIN_ACCOUNT_URL) ?? '',
  signIn: base(import.meta.env.VITE_TAVROLIN_SIGNIN_URL) ?? '',
};

export const hosts: Hosts = resolveHosts(
  typeof window === 'undefined' ? undefined : window.tavrolin?.config?.hosts,
  built,
);

export const backgroundImages = ['bg_1.png', 'bg_2.png', 'bg_4.png'].map(
  (name) => `${hosts.content}/launcher/static/${name}`,
);
