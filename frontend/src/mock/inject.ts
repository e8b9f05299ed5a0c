// Bundled on its own for the browser walks and injected before the page's scripts run.
import { installMockLauncher } from './browserEntry';

installMockLauncher();
