// The services in an ordinary browser, where nothing native exists.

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

interface BadgeNavigator {
  setAppBadge?: (count: number) => Promise<void>;
  clearAppBadge?: () => Promise<void>;
}

export function browserBindings(): Binding[] {
  return [
    bind(FilePickerToken, () => ({
      supportsFolderPicker: async () => false,
      pickFolder: async () => null,
    })),
    bind(NotificationToken, () => ({
      notify: async ({ title, body }) => {
        if (typeof Notification === 'undefined') return;
        if (Notification.permission === 'default') await Notification.requestPermission();
        if (Notification.permission === 'granted') new Notification(title, { body });
      },
    })),
    bind(BadgeToken, () => ({
      set: async (count) => {
        const badges = navigator as BadgeNavigator;
        if (!count) await badges.clearAppBadge?.();
        else await badges.setAppBadge?.(count);
      },
    })),
    // A browser has no protected store: secrets live only as long as the page.
    bind(SecretsToken, () => {
      const secrets = new Map<string, string>();
      return {
        get: async (key) => secrets.get(key) ?? null,
        set: async (key, value) => {
          secrets.set(key, value);
        },
        delete: async (key) => {
          secrets.delete(key);
        },
      };
    }),
    bind(AutostartToken, () => ({
      isEnabled: async () => false,
      enable: async () => {},
      disable: async () => {},
    })),
    bind(HostInfoToken, () => ({ platform: async () => 'browser' })),
    bind(SupervisionToken, () => ({
      current: async () => ({ kind: 'healthy' }),
      subscribe: async () => () => {},
      restart: async () => window.location.reload(),
    })),
    bind(CloudSessionToken, () => ({
      openBrowser: async (url) => {
        window.open(url, '_blank', 'noopener,noreferrer');
      },
      onAuthCallback: async () => () => {},
    })),
  ];
}
