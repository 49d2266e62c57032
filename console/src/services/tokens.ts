import type { SupervisionState } from '../../../desktop/shell/bridge';

export type { SupervisionState };

/** Identifies one service. Two tokens never match, whatever their names. */
export interface Token<T> {
  readonly name: string;
  /** Carries the service's type only; never read. */
  readonly __type?: T;
}

function token<T>(name: string): Token<T> {
  return Object.freeze({ name });
}

export interface FilePickerService {
  supportsFolderPicker(): Promise<boolean>;
  /** The chosen folder's absolute path, or null when the user cancelled. */
  pickFolder(options: { title?: string }): Promise<string | null>;
}

export interface NotificationService {
  notify(notification: { title: string; body: string }): Promise<void>;
}

export interface BadgeService {
  /** null or 0 clears the badge. */
  set(count: number | null): Promise<void>;
}

export interface SecretsService {
  /** The stored text, or null for a key that was never set. */
  get(key: string): Promise<string | null>;
  set(key: string, value: string): Promise<void>;
  delete(key: string): Promise<void>;
}

export interface AutostartService {
  isEnabled(): Promise<boolean>;
  enable(): Promise<void>;
  disable(): Promise<void>;
}

export interface HostInfoService {
  platform(): Promise<string>;
}

export interface SupervisionService {
  current(): Promise<SupervisionState>;
  /** Calls back with each later state; the answer ends the subscription. */
  subscribe(callback: (state: SupervisionState) => void): Promise<() => void>;
  restart(): Promise<void>;
}

export interface CloudSessionService {
  openBrowser(url: string): Promise<void>;
  /** Calls back once per URL opened into the application; the answer ends the listening. */
  onAuthCallback(callback: (url: string) => void): Promise<() => void>;
}

export const FilePickerToken = token<FilePickerService>('FilePickerService');
export const NotificationToken = token<NotificationService>('NotificationService');
export const BadgeToken = token<BadgeService>('BadgeService');
export const SecretsToken = token<SecretsService>('SecretsService');
export const AutostartToken = token<AutostartService>('AutostartService');
export const HostInfoToken = token<HostInfoService>('HostInfoService');
export const SupervisionToken = token<SupervisionService>('SupervisionService');
export const CloudSessionToken = token<CloudSessionService>('CloudSessionService');
