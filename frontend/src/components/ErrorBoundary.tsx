import { Component } from 'react';
import type { ErrorInfo, ReactNode } from 'react';

interface State {
  error: Error | null;
}

/**
 * Keeps the window usable when a screen fails to render: the failure goes to the launcher log (the
 * console is forwarded there) and the player gets a way to reload the page instead of a blank window.
 */
export class ErrorBoundary extends Component<{ children: ReactNode; onReload?: () => void }, State> {
  override state: State = { error: null };

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  override componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error(error, info.componentStack ?? '');
  }

  override render(): ReactNode {
    if (!this.state.error) return this.props.children;
    return (
      <div className="error-screen" role="alert">
        <h1>Что-то пошло не так</h1>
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
          Перезагрузить
        </button>
      </div>
    );
  }
}
