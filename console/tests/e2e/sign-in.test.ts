// The sign-in gate, the callback from the browser, sign-out, and what the frame does around them.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';

import {
  CONSOLE_URL,
  control,
  emit,
  launch,
  openPage,
  requests,
  shellOpened,
  shoot,
  TOKEN_KEY,
} from './browser';

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());
beforeEach(() => control('reset', { data: 'demo' }));

/** Plays the account service: the code that its sign-in page would put in the deep link. */
async function issueCode(): Promise<string> {
  const page = await (await fetch('http://localhost:3030/v1/cloud/desktop-callback')).text();
  const code = /code=([\w-]+)/.exec(page)?.[1];
  if (!code) throw new Error('the sign-in page gave no code');
  return code;
}

const WAITING = 'Finish signing in in your browser, then come back here.';

const secret = (page: Page) =>
  page.evaluate(
    (key) =>
      (window as never as { __fakeShell: { secrets: Record<string, string> } }).__fakeShell.secrets[
        key
      ],
    TOKEN_KEY,
  );

describe('signing in', () => {
  it('shows the login screen without a token and reaches the dashboard from a callback', async () => {
    const page = await openPage(browser, '/dashboard/', { signedIn: false });
    await page.getByRole('button', { name: 'Continue with GitHub' }).waitFor();
    expect(new URL(page.url()).pathname).toBe('/login/');
    await shoot(page, 'flow-login');

    await page.getByRole('button', { name: 'Continue with GitHub' }).click();
    const opened = await shellOpened(page);
    expect(opened[0]).toBe(
      'http://localhost:3030/api/auth/sign-in/social?provider=github&callbackURL=%2Fv1%2Fcloud%2Fdesktop-callback',
    );

    await emit(page, 'deep-link://new-url', [`ostrel://auth/callback?code=${await issueCode()}`]);
    await page.getByRole('heading', { name: /agents? working right now/ }).waitFor();
    expect(new URL(page.url()).pathname).toBe('/dashboard/');
    const token = await secret(page);
    expect(token).toMatch(/[\w-]{36}/);
    expect(
      (await requests()).some(
        (call) =>
          call.path === '/v1/session/cloud-token' &&
          (call.body as { token: string }).token === token,
      ),
    ).toBe(true);
    await page.context().close();
  });

  it('ignores a link that no sign-in of this console asked for, and one without a code', async () => {
    const page = await openPage(browser, '/login/', { signedIn: false });
    await page.getByRole('button', { name: 'Continue with Google' }).waitFor();
    await emit(page, 'deep-link://new-url', [
      `ostrel://auth/callback?code=${await issueCode()}`,
      'not a url',
    ]);
    await page.waitForTimeout(300);
    expect(
      (await requests()).filter((call) => call.path === '/v1/cloud/devices/exchange'),
    ).toHaveLength(0);

    await page.getByRole('button', { name: 'Continue with Google' }).click();
    await emit(page, 'deep-link://new-url', ['ostrel://auth/callback?state=1']);
    await page.waitForTimeout(300);
    expect(
      (await requests()).filter((call) => call.path === '/v1/cloud/devices/exchange'),
    ).toHaveLength(0);
    expect(new URL(page.url()).pathname).toBe('/login/');
    await page.context().close();
  });

  it('shows the refusal of a used code and stays on the login page', async () => {
    const page = await openPage(browser, '/login/', { signedIn: false });
    await page.getByRole('button', { name: 'Continue with GitHub' }).click();
    await page.getByText(WAITING).waitFor();
    await emit(page, 'deep-link://new-url', ['ostrel://auth/callback?code=used-up']);
    await page
      .getByText('This sign-in link expired or was already used. Try signing in again.')
      .waitFor();
    expect(new URL(page.url()).pathname).toBe('/login/');
    // The attempt is over: the page no longer asks to finish in the browser.
    expect(await page.getByText(WAITING).count()).toBe(0);
    await page.context().close();
  });

  it('revokes the token that the keychain refuses, and says why the sign-in stays on the login page', async () => {
    const refusal = 'The name org.freedesktop.secrets was not provided by any .service files';
    const page = await openPage(browser, '/login/', { keychainError: refusal });
    await page.getByRole('button', { name: 'Continue with GitHub' }).click();
    await page.getByText(WAITING).waitFor();
    await emit(page, 'deep-link://new-url', [`ostrel://auth/callback?code=${await issueCode()}`]);
    await page.getByText(refusal).waitFor();
    // Once the toast has slid in.
    await page.waitForTimeout(500);
    await shoot(page, 'flow-login-keychain-refused');
    expect(new URL(page.url()).pathname).toBe('/login/');
    expect(await page.getByText(WAITING).count()).toBe(0);
    const calls = await requests();
    expect(calls.filter((call) => call.path === '/v1/session/cloud-token')).toHaveLength(0);

    // The stand-in took the revocation of a token it had issued, which is dead from then on.
    const revocations = calls.filter((call) => call.path === '/v1/cloud/devices/revoke');
    expect(revocations).toMatchObject([
      { method: 'POST', status: 204, authorization: expect.stringMatching(/^Bearer [\w-]{36}$/) },
    ]);
    const handed = await fetch('http://localhost:3030/v1/session/cloud-token', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ token: revocations[0]?.authorization?.replace('Bearer ', '') }),
    });
    expect(handed.status).toBe(401);
    await page.context().close();
  });

  it('says why the browser or the folder dialog could not be opened', async () => {
    const refusal = 'no program opens that address';
    const page = await openPage(browser, '/login/', { desktopError: refusal, signedIn: false });
    await page.getByRole('button', { name: 'Continue with GitHub' }).click();
    await page.getByText(refusal).waitFor();
    expect(await page.getByText(WAITING).count()).toBe(0);
    await page.context().close();

    const signedIn = await openPage(browser, '/workspaces/', { desktopError: refusal });
    await signedIn.getByRole('button', { name: 'Add folder' }).first().click();
    await signedIn.getByRole('button', { name: 'Browse…' }).click();
    await signedIn.getByText(refusal).waitFor();
    await signedIn.context().close();
  });

  it('counts an empty token and a keychain failure as signed out', async () => {
    for (const options of [
      { secrets: { [TOKEN_KEY]: '' } },
      { keychainError: 'keychain locked' },
    ]) {
      const page = await openPage(browser, '/workspaces/', options);
      await page.getByRole('button', { name: 'Continue with GitHub' }).waitFor();
      await page.context().close();
    }
  });

  it('revokes the device on sign-out and ends at the login page', async () => {
    const signedIn = await fetch('http://localhost:3030/v1/cloud/devices/exchange', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ code: await issueCode() }),
    });
    const { token } = (await signedIn.json()) as { token: string };
    const page = await openPage(browser, '/settings/account/', { secrets: { [TOKEN_KEY]: token } });
    await page.getByRole('button', { name: 'Log out' }).click();
    await page.getByRole('button', { name: 'Continue with GitHub' }).waitFor();
    await page.getByText('Signed out').waitFor();
    const revoke = (await requests()).find((call) => call.path === '/v1/cloud/devices/revoke');
    expect(revoke?.authorization).toBe(`Bearer ${token}`);
    expect(await secret(page)).toBeUndefined();
    await page.context().close();
  });

  it("stays signed in with the keychain's words when the token cannot be deleted", async () => {
    const refusal = 'The item could not be deleted';
    const page = await openPage(browser, '/settings/account/', { deleteError: refusal });
    await page.getByRole('button', { name: 'Log out' }).click();
    await page.getByText(refusal).waitFor();
    expect(await page.getByRole('button', { name: 'Log out' }).isEnabled()).toBe(true);
    expect(new URL(page.url()).pathname).toBe('/settings/account/');
    await page.context().close();
  });
});

describe('the frame', () => {
  it('leaves a dialog open when the request of the one closed before it is answered', async () => {
    const folder = mkdtempSync(join(tmpdir(), 'ostrel-workspace-'));
    const page = await openPage(browser, '/workspaces/');
    await control('delay', { method: 'POST', path: '/v1/workspaces', ms: 3000, times: 1 });
    const addFolder = page.getByRole('button', { name: 'Add folder' });
    await addFolder.first().click();
    await page.getByRole('textbox', { name: 'Project folder' }).fill(folder);
    await addFolder.last().click();
    await page.getByRole('button', { name: 'Adding…' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await addFolder.first().click();
    const path = page.getByRole('textbox', { name: 'Project folder' });
    await path.fill('/srv/next');

    const add = async () =>
      (await requests()).find((call) => call.method === 'POST' && call.path === '/v1/workspaces');
    expect((await add())?.status).toBeUndefined();
    await expect.poll(async () => (await add())?.status, { timeout: 10_000 }).toBeDefined();
    // The closed dialog's add still counts: the list shows the new folder.
    await page.getByText(folder).waitFor();
    await page.waitForTimeout(400);
    expect(await page.getByRole('dialog').isVisible()).toBe(true);
    expect(await path.inputValue()).toBe('/srv/next');
    await shoot(page, 'flow-add-workspace-after-late-answer');
    await page.context().close();
    rmSync(folder, { recursive: true, force: true });
  });

  it('shows the restart banner only while the gateway is down, and restarts the shell from it', async () => {
    const page = await openPage(browser, '/dashboard/');
    await page.getByRole('heading', { name: /agents? working right now/ }).waitFor();
    await emit(page, 'supervision-changed', { state: { kind: 'down', sidecar: 'gateway' } });
    await page.getByText('Channel offline').waitFor();
    await shoot(page, 'flow-gateway-down');
    await page.getByRole('button', { name: 'Restart' }).click();
    const opened = await shellOpened(page);
    expect(opened).toContain('retry_boot');
    await emit(page, 'supervision-changed', { state: { kind: 'degraded', sidecar: 'gateway' } });
    await page.getByText('Channel offline').waitFor({ state: 'detached' });
    await page.context().close();
  });

  it('pauses requests while the daemon is down and resumes them after', async () => {
    const page = await openPage(browser, '/dashboard/', {
      supervision: { kind: 'down', sidecar: 'daemon' },
    });
    await page.waitForTimeout(800);
    expect(
      (await requests()).filter((call) => call.path === '/v1/ui/setup-checklist'),
    ).toHaveLength(0);
    await emit(page, 'supervision-changed', { state: { kind: 'healthy' } });
    await page.getByRole('heading', { name: /agents? working right now/ }).waitFor();
    await page.context().close();
  });

  it('shows one toast for two equal failures, and none for an unreachable gateway', async () => {
    await control('answer', {
      method: 'GET',
      path: '/v1/workspaces',
      status: 409,
      body: { code: 'WORKSPACE_IN_USE', message: 'x' },
    });
    await control('answer', {
      method: 'GET',
      path: '/v1/issues',
      status: 409,
      body: { code: 'WORKSPACE_IN_USE', message: 'y' },
    });
    await control('answer', {
      method: 'GET',
      path: '/v1/ui/home',
      status: 502,
      body: { code: 'GATEWAY_UNAVAILABLE', message: 'z' },
    });
    const page = await openPage(browser, '/settings/');
    await page.getByText('This workspace has an issue currently working on it.').waitFor();
    await page.waitForTimeout(500);
    expect(
      await page.getByText('This workspace has an issue currently working on it.').count(),
    ).toBe(1);
    expect(await page.getByText('Channel gateway unavailable').count()).toBe(0);
    await page.context().close();
  });

  it.each([
    ['en-US', 'Home', '/dashboard/'],
    ['es', 'Início', '/dashboard/'],
  ])('speaks %s as the language of "%s"', async (language, home) => {
    const page = await openPage(browser, '/', { language });
    await page.getByRole('link', { name: home, exact: true }).waitFor();
    expect(new URL(page.url()).pathname).toBe('/dashboard/');
    expect(await page.evaluate(() => localStorage.getItem('i18nextLng'))).toBe(
      language === 'es' ? 'pt' : 'en',
    );
    await page.context().close();
  });

  it.each([
    ['/dashboard/', '/v1/ui/setup-checklist', /agents? working right now/],
    ['/workspaces/', '/v1/workspaces', /acme-storefront/],
    ['/issues/', '/v1/issues', /Coupon field rejects lowercase codes/],
    ['/settings/', '/v1/terminal/providers', /\/opt\/homebrew\/bin\/claude/],
  ])(
    'says on %s that a first load never answered, and loads on "Retry"',
    async (path, read, loaded) => {
      const page = await openPage(browser, '/onboarding/');
      await page.route(`**${read}*`, (route) => route.abort('connectionrefused'));
      await page.goto(`${CONSOLE_URL}${path}`);
      await page.getByText('Failed to load', { exact: true }).waitFor();
      await page.getByText('Network error', { exact: true }).waitFor();
      expect(await page.getByRole('status', { name: 'Loading' }).count()).toBe(0);
      expect(await page.locator('[data-sonner-toast]').count()).toBe(0);
      if (path === '/workspaces/') await shoot(page, 'flow-load-failed');
      await page.unroute(`**${read}*`);
      await page.getByRole('button', { name: 'Retry' }).click();
      await page.getByText(loaded).first().waitFor();
      await page.context().close();
    },
  );

  it('refetches when a page loaded hidden, before the daemon answered, is shown', async () => {
    await control('answer', {
      method: 'GET',
      path: '/v1/ui/setup-checklist',
      status: 503,
      body: {},
      times: 3,
    });
    const page = await openPage(browser, '/dashboard/');
    await page.waitForTimeout(1500);
    expect(await page.getByRole('heading', { name: /agents? working right now/ }).count()).toBe(0);
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
      document.dispatchEvent(new Event('visibilitychange', { bubbles: true }));
      Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
      document.dispatchEvent(new Event('visibilitychange', { bubbles: true }));
    });
    await page.getByRole('heading', { name: /agents? working right now/ }).waitFor();
    await page.context().close();
  });
});
