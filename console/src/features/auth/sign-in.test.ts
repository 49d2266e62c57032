import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { BASE_URL, CLOUD_URL, GATEWAY_BASE_URL, registerBaseUrls } from '@/api/client';
import type { SecretsService } from '@/services/tokens';

import { completeSignIn, DEVICE_TOKEN_KEY, markSignInPending } from './sign-in';

const TOKEN = 'issued-token';

/** The account service and the daemon as the page reaches them: what was asked, in order. */
function network() {
  const asked: string[] = [];
  vi.stubGlobal('fetch', async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = new Request(input, init);
    const path = new URL(request.url).pathname;
    asked.push(`${path} ${request.headers.get('authorization') ?? ''}`.trim());
    if (path === '/v1/cloud/devices/exchange')
      return new Response(JSON.stringify({ token: TOKEN }), {
        headers: { 'content-type': 'application/json' },
      });
    return new Response(null, { status: 204 });
  });
  return asked;
}

function keychain(set: SecretsService['set']): SecretsService {
  return { get: async () => null, set, delete: async () => {} };
}

beforeEach(() => {
  registerBaseUrls({ daemon: BASE_URL, gateway: GATEWAY_BASE_URL, cloud: CLOUD_URL });
  const stored = new Map<string, string>();
  vi.stubGlobal('localStorage', {
    getItem: (key: string) => stored.get(key) ?? null,
    setItem: (key: string, value: string) => void stored.set(key, value),
    removeItem: (key: string) => void stored.delete(key),
  });
  markSignInPending();
});
afterEach(() => vi.unstubAllGlobals());

describe('a sign-in callback', () => {
  const link = 'ostrel://auth/callback?code=one-time';

  it('keeps the token it got and hands it to the daemon, revoking nothing', async () => {
    const asked = network();
    const set = vi.fn(async () => {});
    await completeSignIn(link, keychain(set), () => true);
    expect(set).toHaveBeenCalledWith(DEVICE_TOKEN_KEY, TOKEN);
    expect(asked).toEqual(['/v1/cloud/devices/exchange', '/v1/session/cloud-token']);
  });

  it.each([
    ['the keychain refuses it', async () => Promise.reject('no keyring'), () => true],
    ['the page stopped listening', async () => {}, () => false],
  ])('revokes a token it could not keep when %s', async (_, set, listening) => {
    const asked = network();
    await completeSignIn(link, keychain(vi.fn(set)), listening);
    expect(asked).toEqual([
      '/v1/cloud/devices/exchange',
      `/v1/cloud/devices/revoke Bearer ${TOKEN}`,
    ]);
  });
});
