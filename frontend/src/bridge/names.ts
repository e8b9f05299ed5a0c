import type { EventName, OpName } from './types';

// The operation and event names of the typed bridge as values, for the mock launcher (which
// refuses anything else) and for the test that compares them with what the launcher binds.
// A record keyed by the name type fails the type check when a name is missing or misspelt.

const operationSet: Record<OpName, true> = {
  ApplyLauncherUpdate: true,
  AuthCompleteRecoveryRenewal: true,
  AuthLogin: true,
  AuthStartTavrolinID: true,
  AuthPollTavrolinID: true,
  AuthCancelTavrolinID: true,
  AuthLogout: true,
  AuthMe: true,
  AuthCheckSession: true,
  AuthRenewRecoveryCodes: true,
  AuthVerifyMFA: true,
  CancelMinecraftLaunch: true,
  CheckConnectivity: true,
  CheckDevelopmentConnectivity: true,
  CheckLauncherUpdate: true,
  ChooseLauncherInstallDirectory: true,
  CompleteLauncherInstall: true,
  ConfirmLauncherHealth: true,
  ConsumeProtocolOpen: true,
  EnsureCanonicalLauncherAndQuit: true,
  ExportDiagnostics: true,
  GetClientSettings: true,
  GetLauncherInstallState: true,
  GetLauncherSettings: true,
  GetLauncherVersion: true,
  GetMemoryLimits: true,
  GetMinecraftConsole: true,
  GetMinecraftProcessState: true,
  GetServers: true,
  IsCanonicalLauncher: true,
  LaunchMinecraft: true,
  LogFrontend: true,
  OpenClientFolder: true,
  OpenMinecraftCrashReport: true,
  OpenMinecraftGameLog: true,
  OpenLauncherDataFolder: true,
  OpenLauncherLogsFolder: true,
  RepairMinecraftClient: true,
  ResetLauncherSettings: true,
  SaveClientSettings: true,
  SaveLauncherSettings: true,
  ShowInstallWindow: true,
  ShowMainWindow: true,
  ShowUpdateWindow: true,
  VerifyMinecraftClient: true,
};

const eventSet: Record<EventName, true> = {
  'app:second-instance': true,
  'launcher:restored-from-tray': true,
  'launcher:settings-changed': true,
  'client:repair-progress': true,
  'update:progress': true,
  'update:status': true,
  'update:error': true,
  'update:available': true,
  'auth:success': true,
  'auth:logout': true,
  'auth:keyring-wait': true,
  'launch:error': true,
  'launch:cancelled': true,
  'launch:done': true,
  'minecraft:started': true,
  'minecraft:exited': true,
  'minecraft:console': true,
  'minecraft:session-ended': true,
  'protocol:open': true,
  'launch:stage': true,
  'launch:progress': true,
};

export const operationNames: readonly OpName[] = Object.keys(operationSet) as OpName[];
export const eventNames: readonly EventName[] = Object.keys(eventSet) as EventName[];

export function isOperationName(name: string): name is OpName {
  return Object.hasOwn(operationSet, name);
}

export function isEventName(name: string): name is EventName {
  return Object.hasOwn(eventSet, name);
}
