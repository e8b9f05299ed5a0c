import { MockLauncher, scenarios } from './mockLauncher';

declare global {
  interface Window {
    __tavrolinMock?: MockLauncher;
    __tavrolinMockScenario?: string;
    __tavrolinMockSetup?: Array<(mock: MockLauncher) => void>;
  }
}

/** Puts a scripted launcher in place of the shell's bridge, as the shell would at document start. */
export function installMockLauncher(): MockLauncher {
  const mock = new MockLauncher();
  const fromQuery = new URLSearchParams(window.location.search).get('scenario');
  const name = window.__tavrolinMockScenario ?? fromQuery ?? 'guest';
  scenarios[name]?.(mock);
  for (const setup of window.__tavrolinMockSetup ?? []) setup(mock);
  window.__tavrolinMock = mock;
  window.tavrolin = mock.bridge;
  return mock;
}
