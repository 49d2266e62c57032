// What a page of the desktop shell may rely on: the global `window.__OSTREL__`, present before the
// page's own scripts run in both windows ("main" and "boot-error"), and absent in a browser.
//
// Every call answers asynchronously. A refused or failed call rejects with a string, the shell's
// error text: "Command <id> not allowed by ACL" for a facility command outside the grant, the
// keychain's own text for a keychain failure, "unsupported: <id>" for a granted facility command
// that the shell does not implement.

/**
 * Which sidecar is meant, both for which health sub-client answers for it and for which one the
 * interface is being told about. It is a fact of the shell (which executable is which service)
 * and reaches the web view as the shell's own supervision payload, not as part of the shared
 * contract records.
 */
export type SidecarService = 'daemon' | 'gateway';

/**
 * What the interface is shown. Degraded and down name which sidecar because the reaction differs
 * by sidecar: the daemon is the whole application, the gateway is the messaging channel.
 */
export type SupervisionState =
  | {kind: 'healthy'}
  | {kind: 'degraded'; sidecar: SidecarService}
  | {kind: 'down'; sidecar: SidecarService};

/**
 * The transition on its way to the interface, pushed to it and typed from end to end like the
 * commands. The event type is transport only, and the monitor neither knows nor reaches it.
 *
 * The payload of the event "supervision-changed".
 */
export interface SupervisionChanged {
  state: SupervisionState;
}

/** What a sidecar that never came up leaves for the operator to read. */
export interface SidecarFailure {
  name: string;
  /** Why we gave up: the spawn failed, or no healthy answer within the budget. */
  reason: string;
  /** The retained tail of captured stderr, in chronological order. */
  stderr: string[];
}

/** The shell's own commands: name, argument record and answer. Open to both windows. */
export interface ShellCommands {
  secret_get: {args: {key: string}; answer: string | null};
  secret_set: {args: {key: string; value: string}; answer: null};
  secret_delete: {args: {key: string}; answer: null};
  boot_failures: {args: Record<string, never>; answer: SidecarFailure[]};
  /** Restarts the whole application; the promise never settles. */
  retry_boot: {args: Record<string, never>; answer: never};
  supervision_state: {args: Record<string, never>; answer: SupervisionState};
}

/** Events that the shell emits, with their payloads. */
export interface ShellEvents {
  'supervision-changed': SupervisionChanged;
  /** The sidecar's executable name, on its first healthy answer. */
  'sidecar:ready': string;
  /** "<name>: <reason>", on each boot failure. */
  'sidecar:error': string;
  /** The ostrel: links opened since the last event, oldest first. */
  'deep-link://new-url': string[];
}

export interface ShellEvent<T> {
  event: string;
  /** The listener's id. */
  id: number;
  payload: T;
}

/** Ends a listener. Calling it twice does nothing. */
export type Unlisten = () => void;

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
}

export interface OstrelBridge {
  /**
   * A shell command by name ("secret_get"), or a facility command by its identifier
   * ("plugin:window|set_badge_count") with its named arguments.
   */
  invoke<K extends keyof ShellCommands>(
    command: K,
    args?: ShellCommands[K]['args'],
  ): Promise<ShellCommands[K]['answer']>;
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;

  event: {
    listen<K extends keyof ShellEvents>(
      event: K,
      handler: (event: ShellEvent<ShellEvents[K]>) => void,
    ): Promise<Unlisten>;
    listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Promise<Unlisten>;
    /** To the listeners of every window. */
    emit(event: string, payload?: unknown): Promise<void>;
    /** To the listeners of the window with that label. */
    emitTo(target: string, event: string, payload?: unknown): Promise<void>;
  };

  /** The typed events of ShellEvents under their binding names. */
  events: {
    /** The event "supervision-changed". */
    supervisionChanged: {
      listen(handler: (event: ShellEvent<SupervisionChanged>) => void): Promise<Unlisten>;
    };
  };

  app: {
    getName(): Promise<string>;
    getVersion(): Promise<string>;
    getIdentifier(): Promise<string>;
  };

  /** The window that shows this page. */
  window: {
    readonly label: 'main' | 'boot-error';
    title(): Promise<string>;
    isMaximized(): Promise<boolean>;
    /** Moves the window with the pointer; call it on a primary-button mousedown. */
    startDragging(): Promise<void>;
    /** Maximises or restores. */
    toggleMaximize(): Promise<void>;
    /** The count on the application's icon; null or 0 clears it. */
    setBadgeCount(count?: number | null): Promise<void>;
  };

  dialog: {
    /** The chosen path, the chosen paths when `multiple`, or null when cancelled. */
    open(options?: OpenDialogOptions): Promise<string | string[] | null>;
  };

  notification: {
    isPermissionGranted(): Promise<boolean>;
    requestPermission(): Promise<'granted' | 'denied' | 'default'>;
    /** Shows a notification; failures are dropped. */
    sendNotification(options: {title: string; body?: string} | string): void;
  };

  /** Start at login. */
  autostart: {
    isEnabled(): Promise<boolean>;
    enable(): Promise<void>;
    disable(): Promise<void>;
  };

  shell: {
    /** Opens an http:, https:, mailto: or tel: address in the user's own handler. */
    open(url: string): Promise<void>;
  };

  /**
   * Updates of the shell, which checks for, downloads and installs them itself: a page is refused
   * each of these ("Command plugin:updater|check not allowed by ACL").
   */
  updater: {
    check(): Promise<never>;
    download(): Promise<never>;
    install(): Promise<never>;
    downloadAndInstall(): Promise<never>;
  };

  deepLink: {
    /** The ostrel: links that started the shell, or null. */
    getCurrent(): Promise<string[] | null>;
    /** Calls back with each later batch of links, as the "deep-link://new-url" event. */
    onOpenUrl(handler: (urls: string[]) => void): Promise<Unlisten>;
  };
}

declare global {
  interface Window {
    __OSTREL__?: OstrelBridge;
  }
}
