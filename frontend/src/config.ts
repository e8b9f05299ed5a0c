// Network hosts the page links to and loads pictures from. They are fixed when the page is built
// (VITE_TAVROLIN_* variables, defaults in .env); a release build passes the production hosts, the
// same ones the launcher core is built with.

function base(value: string | undefined, fallback: string): string {
  const v = (value ?? '').trim() || fallback;
  return v.replace(/\/+$/, '');
}

export const hosts = {
  /** The content network: static pictures and skins. */
  content: base(import.meta.env.VITE_TAVROLIN_CONTENT_URL, 'http://127.0.0.1:8088'),
  /** The public site (password recovery). */
  site: base(import.meta.env.VITE_TAVROLIN_SITE_URL, 'http://127.0.0.1:3001'),
  /** The account site. */
  account: base(import.meta.env.VITE_TAVROLIN_ACCOUNT_URL, 'http://127.0.0.1:3002'),
  /** The sign-in site (registration). */
  signIn: base(import.meta.env.VITE_TAVROLIN_SIGNIN_URL, 'http://localhost:3004'),
};

export const backgroundImages = ['bg_1.png', 'bg_2.png', 'bg_4.png'].map(
  (name) => `${hosts.content}/launcher/static/${name}`,
);
