import { describe, expect, it, vi } from 'vitest';

import type { OstrelBridge } from '../../../desktop/shell/bridge';
import { desktopBindings } from './desktop';
import { ServiceRegistry } from './registry';
import { CloudSessionToken, FilePickerToken, SecretsToken } from './tokens';

function registryOver(bridge: Partial<OstrelBridge>) {
  return new ServiceRegistry().load(desktopBindings(bridge as OstrelBridge));
}

describe('desktop services', () => {
  it('gives null for a key never set and an Error with the shell text for a keychain failure', async () => {
    const invoke = vi.fn().mockResolvedValueOnce(null).mockRejectedValueOnce('keychain locked');
    const secrets = registryOver({ invoke } as Partial<OstrelBridge>).resolve(SecretsToken);
    await expect(secrets.get('k')).resolves.toBeNull();
    await expect(secrets.get('k')).rejects.toThrow('keychain locked');
    expect(invoke).toHaveBeenCalledWith('secret_get', { key: 'k' });
  });

  it('yields the first chosen folder, or null when the dialog is cancelled', async () => {
    const open = vi.fn().mockResolvedValueOnce(['/a', '/b']).mockResolvedValueOnce(null);
    const picker = registryOver({ dialog: { open } }).resolve(FilePickerToken);
    await expect(picker.pickFolder({ title: 'Pick' })).resolves.toBe('/a');
    await expect(picker.pickFolder({})).resolves.toBeNull();
    expect(open).toHaveBeenCalledWith({ directory: true, multiple: false, title: 'Pick' });
  });

  it('calls back once per opened link, in order', async () => {
    let deliver: (urls: string[]) => void = () => {};
    const deepLink = {
      getCurrent: async () => null,
      onOpenUrl: async (handler: (urls: string[]) => void) => {
        deliver = handler;
        return () => {};
      },
    };
    const session = registryOver({ deepLink }).resolve(CloudSessionToken);
    const seen: string[] = [];
    await session.onAuthCallback((url) => seen.push(url));
    deliver(['ostrel://auth/callback?code=1', 'ostrel://auth/callback?code=2']);
    expect(seen).toEqual(['ostrel://auth/callback?code=1', 'ostrel://auth/callback?code=2']);
  });
});
