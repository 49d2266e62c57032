// The shell's page-side bridge as a test plays it: secrets in memory, a supervision state the
// test sets, events the test emits, and a record of what the page asked of the shell.

export interface FakeShellOptions {
  secrets?: Record<string, string>;
  supervision?: unknown;
  folder?: string | null;
  /** Makes every keychain command fail with this text, as a keychain that does not answer. */
  keychainError?: string;
  /** Makes secret_delete alone fail with this text. */
  deleteError?: string;
  /** Makes opening an address and the folder dialog fail with this text. */
  desktopError?: string;
}

/** Runs in the page before its scripts. Must not close over anything: it is sent as source. */
export function installFakeShell(options: FakeShellOptions): void {
  type Handler = (event: { event: string; id: number; payload: unknown }) => void;
  const handlers = new Map<number, { event: string; handler: Handler }>();
  let nextId = 1;
  const state = {
    secrets: { ...(options.secrets ?? {}) } as Record<string, string>,
    supervision: options.supervision ?? { kind: 'healthy' },
    folder: options.folder ?? null,
    opened: [] as string[],
    calls: [] as { command: string; args: unknown }[],
    emit(event: string, payload: unknown) {
      for (const [id, entry] of handlers)
        if (entry.event === event) entry.handler({ event, id, payload });
    },
  };
  (window as unknown as { __fakeShell: typeof state }).__fakeShell = state;

  const commands: Record<string, (args: Record<string, string>) => unknown> = {
    secret_get: ({ key }) => {
      if (options.keychainError) throw options.keychainError;
      return state.secrets[key ?? ''] ?? null;
    },
    secret_set: ({ key, value }) => {
      if (options.keychainError) throw options.keychainError;
      state.secrets[key ?? ''] = value ?? '';
      return null;
    },
    secret_delete: ({ key }) => {
      if (options.keychainError ?? options.deleteError)
        throw options.keychainError ?? options.deleteError;
      delete state.secrets[key ?? ''];
      return null;
    },
    supervision_state: () => state.supervision,
    retry_boot: () => {
      state.opened.push('retry_boot');
      return null;
    },
  };

  const invoke = async (command: string, args: Record<string, string> = {}) => {
    state.calls.push({ command, args });
    const run = commands[command];
    if (!run) throw `unsupported: ${command}`;
    return run(args);
  };
  const listen = async (event: string, handler: Handler) => {
    const id = nextId++;
    handlers.set(id, { event, handler });
    return () => void handlers.delete(id);
  };

  Object.defineProperty(window, '__OSTREL__', {
    value: {
      invoke,
      event: { listen, emit: async () => {}, emitTo: async () => {} },
      events: {
        supervisionChanged: {
          listen: (handler: Handler) => listen('supervision-changed', handler),
        },
      },
      app: {
        getName: async () => 'OSTREL',
        getVersion: async () => '0.1.0',
        getIdentifier: async () => 'app.ostrel.desktop',
      },
      window: {
        label: 'main',
        title: async () => 'App',
        isMaximized: async () => false,
        startDragging: async () => {},
        toggleMaximize: async () => {},
        setBadgeCount: async () => {},
      },
      dialog: {
        open: async () => {
          if (options.desktopError) throw options.desktopError;
          return state.folder;
        },
      },
      notification: {
        isPermissionGranted: async () => true,
        requestPermission: async () => 'granted',
        sendNotification: () => {},
      },
      autostart: { isEnabled: async () => false, enable: async () => {}, disable: async () => {} },
      shell: {
        open: async (url: string) => {
          if (options.desktopError) throw options.desktopError;
          state.opened.push(url);
        },
      },
      deepLink: {
        getCurrent: async () => null,
        onOpenUrl: (handler: (urls: string[]) => void) =>
          listen('deep-link://new-url', (event) => handler(event.payload as string[])),
      },
    },
  });
}
