// Signing in through the system browser, and what a deep link back may do.

import { CLOUD_URL } from '@/api/client';
import { commands } from '@/api/endpoints';
import { reportApiError, reportShellError } from '@/api/report-error';
import { signInState } from '@/app/sign-in-state';
import type { SecretsService } from '@/services/tokens';

export const DEVICE_TOKEN_KEY = 'ostrel.cloud.deviceToken';
export const CALLBACK_PATH = '/v1/cloud/desktop-callback';
export type IdentityProvider = 'github' | 'google';

/**
 * Any page on the web can open one of the application's links. A code is only taken while a
 * sign-in that this console started is pending, for at most this long; the mark outlives a
 * restart of the shell.
 */
export const PENDING_SIGN_IN_KEY = 'ostrel.cloud.pendingSignIn';
export const PENDING_SIGN_IN_MS = 15 * 60_000;

export function signInUrl(provider: IdentityProvider): string {
  const query = new URLSearchParams({ provider, callbackURL: CALLBACK_PATH });
  return `${CLOUD_URL}/api/auth/sign-in/social?${query.toString()}`;
}

export function markSignInPending(now: number = Date.now()): void {
  try {
    localStorage.setItem(PENDING_SIGN_IN_KEY, String(now));
  } catch {
    // Without storage no callback is accepted: signing in fails closed.
  }
}

export function signInPending(now: number = Date.now()): boolean {
  let started: number;
  try {
    started = Number(localStorage.getItem(PENDING_SIGN_IN_KEY));
  } catch {
    return false;
  }
  return started > 0 && now >= started && now - started <= PENDING_SIGN_IN_MS;
}

export function clearSignInPending(): void {
  try {
    localStorage.removeItem(PENDING_SIGN_IN_KEY);
  } catch {
    // Nothing to clear.
  }
}

const failedAttemptListeners = new Set<() => void>();

/**
 * Calls back each time a callback link's attempt ends without signing in (its code refused, its
 * token not stored), so that the login page stops asking the user to finish in the browser.
 * Returns the function that ends the listening.
 */
export function onSignInFailed(listener: () => void): () => void {
  failedAttemptListeners.add(listener);
  return () => {
    failedAttemptListeners.delete(listener);
  };
}

function signInFailed(): void {
  for (const listener of failedAttemptListeners) listener();
}

/** The one-time code of a callback link, or null for a link that is not one. */
export function callbackCode(url: string): string | null {
  try {
    return new URL(url).searchParams.get('code') || null;
  } catch {
    return null;
  }
}

/**
 * Handles one opened link: exchanges its code for a device token, keeps the token and hands it to
 * the daemon. `listening` tells whether the page still wants the answer.
 */
export async function completeSignIn(
  url: string,
  secrets: SecretsService,
  listening: () => boolean,
): Promise<void> {
  const code = callbackCode(url);
  if (!code || !signInPending()) return;

  let token: string;
  try {
    ({ token } = await commands.exchangeDeviceCode(code));
  } catch (error) {
    reportApiError(error);
    signInFailed();
    return;
  }
  // A token that is not kept would stay live at the account service, a registered device that
  // nothing can revoke later: it is revoked at once (any failure ignored).
  const discard = () => commands.revokeDevice(token).catch(() => {});
  if (!listening()) {
    await discard();
    return;
  }
  try {
    await secrets.set(DEVICE_TOKEN_KEY, token);
  } catch (error) {
    await discard();
    // The attempt ends here, still signed out; without a word the login page would just wait.
    reportShellError(error);
    signInFailed();
    return;
  }
  clearSignInPending();
  if (!listening()) return;
  await commands.handCloudToken(token).catch(() => {});
  if (!listening()) return;
  signInState.setAuthenticated();
}

/** Revokes the device (any failure ignored) and forgets its token. */
export async function signOut(secrets: SecretsService): Promise<void> {
  const token = await secrets.get(DEVICE_TOKEN_KEY);
  if (token) await commands.revokeDevice(token).catch(() => {});
  await secrets.delete(DEVICE_TOKEN_KEY);
  signInState.setUnauthenticated();
}
