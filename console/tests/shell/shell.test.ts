// The console inside the real shell (its engine is older than the system's browser): sign-in by a
// deep link handed to the running shell, and every screen drawn. Runs when the shell is built.

import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium, type Browser, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const bin = process.env.OSTREL_BIN_DIR ?? '';
const daemonMain = fileURLToPath(new URL('../../../testing/daemon/main.js', import.meta.url));
const shots = fileURLToPath(new URL('../../test-results/', import.meta.url));
const DEBUG_PORT = 9333;

// The shell runs from a copy of the built programs: its start-up sweep ends any gateway started
// from the same path, which the build folder's own would be.
const app = mkdtempSync(join(tmpdir(), 'ostrel-console-shell-'));
const desktop = join(app, 'ostrel_desktop');
let shell: ChildProcess;
let browser: Browser;
let page: Page;

async function consolePage(): Promise<Page> {
  for (let attempt = 0; attempt < 600; attempt++) {
    try {
      browser ??= await chromium.connectOverCDP(`http://127.0.0.1:${DEBUG_PORT}`, {
        noDefaults: true,
      });
      for (const context of browser.contexts()) {
        for (const candidate of context.pages()) {
          if (
            candidate.url().startsWith('app://localhost/') &&
            !candidate.url().includes('boot-error')
          ) {
            if (await candidate.evaluate(() => document.visibilityState === 'visible'))
              return candidate;
          }
        }
      }
    } catch {
      // The shell is still starting.
    }
    if (attempt % 50 === 49 && browser) {
      const seen = await Promise.all(
        browser
          .contexts()
          .flatMap((context) => context.pages())
          .map(
            async (candidate) =>
              `${candidate.url()} ${await candidate.evaluate(() => document.visibilityState).catch(() => '?')}`,
          ),
      );
      console.error('pages so far:', seen.join(', '));
      for (const candidate of browser.contexts().flatMap((context) => context.pages())) {
        if (candidate.url().includes('boot-error')) {
          console.error(
            'failures',
            JSON.stringify(
              await candidate.evaluate(() => window.__OSTREL__?.invoke('boot_failures', {})),
            ),
          );
        }
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('the shell never showed the console');
}

beforeAll(async () => {
  for (const program of ['ostrel_desktop', 'ostrel-gateway']) {
    copyFileSync(join(bin, program), join(app, program));
    chmodSync(join(app, program), 0o755);
  }
  symlinkSync(daemonMain, join(app, 'ostrel-daemon'));
  // The shell starts the daemon in this folder of its resources.
  mkdirSync(join(app, 'daemon-runtime'));
  mkdirSync(shots, { recursive: true });
  shell = spawn(desktop, [], {
    env: {
      ...process.env,
      QTWEBENGINE_REMOTE_DEBUGGING: String(DEBUG_PORT),
      LANGUAGE: 'en_US',
      LANG: 'en_US.UTF-8',
    },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  page = await consolePage();
}, 90_000);

afterAll(async () => {
  await browser?.close().catch(() => {});
  if (shell && shell.exitCode === null) {
    const exited = new Promise((resolve) => shell.once('exit', resolve));
    shell.kill('SIGTERM');
    await exited;
  }
  rmSync(app, { recursive: true, force: true });
});

async function shoot(name: string): Promise<void> {
  await page.waitForTimeout(600);
  await page.screenshot({ path: `${shots}shell-${name}.png` });
}

describe('inside the shell', () => {
  it('signs in through a deep link handed to the running shell', async () => {
    await page.getByRole('button', { name: /GitHub/ }).waitFor();
    await shoot('login');
    await page.getByRole('button', { name: /GitHub/ }).click();

    const callback = await (await fetch('http://localhost:3030/v1/cloud/desktop-callback')).text();
    const code = /code=([\w-]+)/.exec(callback)?.[1];
    const handOver = spawnSync(desktop, [`ostrel://auth/callback?code=${code}`], {
      env: process.env,
      timeout: 20_000,
    });
    expect(handOver.status).toBe(0);
    await page
      .getByRole('heading', { name: /working right now|trabalhando agora/ })
      .waitFor({ timeout: 20_000 });
    await shoot('dashboard');
  });

  it('draws every screen', async () => {
    const home = (await (await fetch('http://localhost:3030/v1/ui/home')).json()) as {
      threads: { threadId: string }[];
    };
    const [first, second] = home.threads.map((thread) => thread.threadId);
    const screens = [
      ['workspaces', '/workspaces/'],
      ['issues', '/issues/'],
      ['channels', '/channels/'],
      ['settings', '/settings/'],
      ['account', '/settings/account/'],
      ['chat', `/threads/${first}/`],
      ['chat-stop', `/threads/${second}/`],
      ['thread-issues', `/threads/${first}/issues/`],
      ['artifacts', `/threads/${first}/artifacts/`],
      ['attach', '/attach/'],
      ['onboarding', '/onboarding/'],
      ['styleguide', '/styleguide/'],
    ];
    const errors: string[] = [];
    page.on('pageerror', (error) => errors.push(error.message));
    for (const [name, path] of screens) {
      // The router owns navigation; a history push keeps the page (and its bridge) alive.
      await page.evaluate((target) => {
        window.history.pushState({}, '', target);
        window.dispatchEvent(new PopStateEvent('popstate'));
      }, path);
      await page.waitForURL(`app://localhost${path}`);
      await shoot(name ?? '');
    }
    await page.getByRole('button', { name: /Dark|Escuro/ }).click();
    await shoot('styleguide-dark');
    expect(errors).toEqual([]);
  });

  it('greets by the local hour above the first-run checklist, in either language', async () => {
    const control = (path: string, body: unknown) =>
      fetch(`http://localhost:3030/_control/${path}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
    await control('reset', { data: 'empty' });
    await control('channel', { status: 'CONNECTED' });
    const cases = [
      ['en', 9, 'Good morning', 'Welcome to OSTREL', 'Done'],
      ['en', 20, 'Good evening', 'Welcome to OSTREL', 'Done'],
      ['pt', 9, 'Olá, bom dia!', 'Boas-vindas ao OSTREL', 'Feito'],
      ['pt', 20, 'Olá, boa noite!', 'Boas-vindas ao OSTREL', 'Feito'],
    ] as const;
    for (const [language, hour, greeting, welcome, done] of cases) {
      await page.evaluate((chosen) => localStorage.setItem('i18nextLng', chosen), language);
      await page.clock.setFixedTime(new Date(2026, 11, 29, hour, 30));
      await page.goto('app://localhost/dashboard/');
      await page.getByRole('heading', { name: welcome }).waitFor();
      await page.getByText(greeting, { exact: true }).waitFor();
      // One step done, two open.
      expect(await page.getByRole('link', { name: done, exact: true }).count()).toBe(1);
      expect(await page.getByRole('listitem').count()).toBe(3);
      await shoot(`checklist-${language}-${hour}h`);
    }
  });
});
