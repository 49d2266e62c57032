// The services inside the shell's web view, over the shell's bridge.

import type { OstrelBridge, SupervisionState } from '../../../desktop/shell/bridge';
import { bind, type Binding } from './registry';
import {
  AutostartToken,
  BadgeToken,
  CloudSessionToken,
  FilePickerToken,
  HostInfoToken,
  NotificationToken,
  SecretsToken,
  SupervisionToken,
} from './tokens';

/** The shell rejects with its error text; callers get an Error carrying it. */
function shellError(failure: unknown): Error {
  return failure instanceof Error ? failure : new Error(String(failure));
}

async function call<T>(promise: Promise<T>): Promise<T> {
  try {
    return await promise;
  } catch (failure) {
    throw shellError(failure);
  }
}

export function desktopBindings(bridge: OstrelBridge): Binding[] {
  return [
    bind(FilePickerToken, () => ({
      supportsFolderPicker: async () => true,
      pickFolder: async ({ title }) => {
        const answer = await call(
          bridge.dialog.open({ directory: true, multiple: false, ...(title ? { title } : {}) }),
        );
        if (Array.isArray(answer)) return answer[0] ?? null;
        return answer ?? null;
      },
    })),
    bind(NotificationToken, () => ({
      notify: async ({ title, body }) => {
        const decided = typeof Notification !== 'undefined' ? Notification.permission : 'default';
        let granted =
          decided === 'default'
            ? await call(bridge.notification.isPermissionGranted())
            : decided === 'granted';
        if (!granted) granted = (await call(bridge.notification.requestPermission())) === 'granted';
        if (granted) bridge.notification.sendNotification({ title, body });
      },
    })),
    bind(BadgeToken, () => ({
      set: (count) => call(bridge.window.setBadgeCount(count)),
    })),
    bind(SecretsToken, () => ({
      get: async (key) => (await call(bridge.invoke('secret_get', { key }))) ?? null,
      set: async (key, value) => {
        await call(bridge.invoke('secret_set', { key, value }));
      },
      delete: async (key) => {
        await call(bridge.invoke('secret_delete', { key }));
      },
    })),
    bind(AutostartToken, () => ({
      isEnabled: () => call(bridge.autostart.isEnabled()),
      enable: () => call(bridge.autostart.enable()),
      disable: () => call(bridge.autostart.disable()),
    })),
    bind(HostInfoToken, () => ({ platform: async () => 'desktop' })),
    bind(SupervisionToken, () => ({
      current: () => call(bridge.invoke('supervision_state', {})) as Promise<SupervisionState>,
      subscribe: (callback) =>
        call(bridge.events.supervisionChanged.listen((event) => callback(event.payload.state))),
      restart: async () => {
        await call(bridge.invoke('retry_boot', {}));
      },
    })),
    bind(CloudSessionToken, () => ({
      openBrowser: (url) => call(bridge.shell.open(url)),
      onAuthCallback: (callback) =>
        call(
          bridge.deepLink.onOpenUrl((urls) => {
            for (const url of urls) callback(url);
          }),
        ),
    })),
  ];
}
