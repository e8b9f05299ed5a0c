import type { Api } from '../bridge/api';

export interface KeyringNoticeEnvironment {
  api: Api;
  /** Shows the notice until it is closed; returns its handle. */
  show(message: string): string;
  close(handle: string): void;
  /** The notice's text in the page's language. */
  text(): string;
}

/**
 * While a keyring call waits for the player (an unlock prompt the launcher cannot answer for them),
 * a notice says so, wherever the page is: signing in, starting up, or playing.
 */
export class KeyringNotice {
  private handle: string | null = null;

  constructor(private readonly env: KeyringNoticeEnvironment) {}

  /** Listens to the launcher; returns the function that stops listening (and closes the notice). */
  start(): () => void {
    const off = this.env.api.on('auth:keyring-wait', (p) => this.apply(p?.waiting === true));
    return () => {
      off();
      this.apply(false);
    };
  }

  apply(waiting: boolean): void {
    if (waiting && this.handle === null) {
      this.handle = this.env.show(this.env.text());
    } else if (!waiting && this.handle !== null) {
      this.env.close(this.handle);
      this.handle = null;
    }
  }
}
