// A headless Chromium from the system's PATH, pages on the built console, and the stand-in
// daemon's control routes.

import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';

import { chromium, type Browser, type Page } from 'playwright-core';

import { installFakeShell, type FakeShellOptions } from './fake-shell';
import { CONSOLE_PORT, DAEMON_URL } from './setup';

export const CONSOLE_URL = `http://localhost:${CONSOLE_PORT}`;
export const GATEWAY_CONTROL = 'http://127.0.0.1:3032/_control';
export const TOKEN_KEY = 'ostrel.cloud.deviceToken';
const SHOTS = new URL('../../test-results/', import.meta.url).pathname;

export async function launch(): Promise<Browser> {
  const executablePath = execFileSync('sh', [
    '-c',
    'command -v chromium || command -v chromium-browser',
  ])
    .toString()
    .trim();
  const args = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
  return chromium.launch({ executablePath, args, headless: true });
}

export interface PageOptions extends FakeShellOptions {
  /** Without the shell's bridge: the console as an ordinary browser runs it. */
  plainBrowser?: boolean;
  language?: string;
  signedIn?: boolean;
  dark?: boolean;
}

export async function openPage(
  browser: Browser,
  path: string,
  options: PageOptions = {},
): Promise<Page> {
  const context = await browser.newContext({
    viewport: { width: 980, height: 640 },
    locale: options.language ?? 'en-US',
    colorScheme: options.dark ? 'dark' : 'light',
  });
  const page = await context.newPage();
  page.on('pageerror', (error) => console.error('[page error]', error.message));
  if (!options.plainBrowser) {
    const secrets =
      options.signedIn === false ? {} : { [TOKEN_KEY]: 'device-token', ...options.secrets };
    await page.addInitScript(installFakeShell, { ...options, secrets });
  }
  if (options.dark) {
    await page.addInitScript(() => {
      document.addEventListener('DOMContentLoaded', () =>
        document.documentElement.classList.add('dark'),
      );
    });
  }
  await page.goto(CONSOLE_URL + path);
  return page;
}

/** The fake shell's state as the page holds it (see fake-shell.ts). */
interface WithFakeShell {
  __fakeShell: { emit: (event: string, payload: unknown) => void; opened: string[] };
}

/** Has the fake shell emit `event` to the page, as the shell would. */
export const emit = (page: Page, event: string, payload: unknown): Promise<void> =>
  page.evaluate(
    ([name, value]) => (window as never as WithFakeShell).__fakeShell.emit(name, value),
    [event, payload] as const,
  );

/** Has the page hidden, or shown again, as when its window is minimised and restored. */
export const setHidden = (page: Page, hidden: boolean) =>
  page.evaluate((value) => {
    Object.defineProperty(document, 'visibilityState', {
      configurable: true,
      get: () => (value ? 'hidden' : 'visible'),
    });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);

/** What the page had the fake shell open so far: addresses, and "retry_boot" for a restart. */
export const shellOpened = (page: Page): Promise<string[]> =>
  page.evaluate(() => (window as never as WithFakeShell).__fakeShell.opened);

const READ_ONLY_CONTROLS = new Set(['requests', 'streams', 'pairing']);

export async function control(path: string, body: unknown = {}): Promise<unknown> {
  const readOnly = READ_ONLY_CONTROLS.has(path);
  const answer = await fetch(`${DAEMON_URL}/_control/${path}`, {
    method: readOnly ? 'GET' : 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: readOnly ? undefined : JSON.stringify(body),
  });
  if (!answer.ok) throw new Error(`control ${path} answered ${answer.status}`);
  return answer.status === 204 ? undefined : answer.json();
}

/** Has the stand-in refuse the next read of `path` with `code`: the first call and both retries. */
export function refuseNextRead(path: string, status: number, code: string): Promise<unknown> {
  const body = { code, message: code.toLowerCase() };
  return control('answer', { method: 'GET', path, status, body, times: 3 });
}

export interface Recorded {
  method: string;
  path: string;
  query: Record<string, string>;
  body: unknown;
  authorization?: string;
  /** The status the call was answered with, once it was. */
  status?: number;
}

export async function requests(): Promise<Recorded[]> {
  return (await control('requests')) as Recorded[];
}

export async function gatewayControl(path: string): Promise<unknown> {
  return (
    await fetch(`${GATEWAY_CONTROL}/${path}`, { method: path === 'state' ? 'GET' : 'POST' })
  ).json();
}

/** Waits for the dialog's opening to be drawn to its end, so that a screenshot shows it whole. */
export const opened = (page: Page) =>
  page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((animation) => animation.effect?.getComputedTiming().endTime !== Infinity)
        .map((animation) => animation.finished),
    ),
  );

/**
 * Shoots the page as `name`, and the pairing code on it beside, and reads that code as a phone
 * would.
 */
export async function readCode(page: Page, name: string): Promise<string> {
  const code = (await shoot(page, name)).replace('.png', '-code.png');
  await page.getByTestId('pairing-qr').screenshot({ path: code });
  return execFileSync('zbarimg', ['--quiet', '--raw', code]).toString().trim();
}

export async function shoot(page: Page, name: string): Promise<string> {
  mkdirSync(SHOTS, { recursive: true });
  const path = `${SHOTS}${name}.png`;
  await page.screenshot({ path });
  return path;
}

/** Serious or critical accessibility problems on the page, as "rule: target" lines. */
export async function axeViolations(page: Page): Promise<string[]> {
  const { createRequire } = await import('node:module');
  const source = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
  await page.addScriptTag({ path: source });
  const results = (await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (context: Document) => Promise<unknown> } })
      .axe;
    return axe.run(document);
  })) as { violations: { id: string; impact: string; nodes: { target: string[] }[] }[] };
  return results.violations
    .filter((violation) => violation.impact === 'serious' || violation.impact === 'critical')
    .map(
      (violation) =>
        `${violation.id}: ${violation.nodes.map((node) => node.target.join(' ')).join(', ')}`,
    );
}
