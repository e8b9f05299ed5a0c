import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { api } from './bridge';
import { ErrorBoundary } from './components/ErrorBoundary';
import { installFrontendLogging, LogForwarder } from './log/frontendLog';
import { Root } from './root/Root';
import { SettingsProvider } from './settings/SettingsProvider';
import './styles/app.css';

async function start() {
  if (import.meta.env.DEV && !window.tavrolin) {
    const { installMockLauncher } = await import('./mock/browserEntry');
    installMockLauncher();
  }
  installFrontendLogging(
    new LogForwarder((entry) => api.call('LogFrontend', entry)),
    { console, addEventListener: window.addEventListener.bind(window) },
  );
  const container = document.getElementById('root');
  if (!container) throw new Error('root element missing');
  createRoot(container).render(
    <StrictMode>
      <ErrorBoundary frame>
        <SettingsProvider api={api}>
          <Root />
        </SettingsProvider>
      </ErrorBoundary>
    </StrictMode>,
  );
}

void start();
