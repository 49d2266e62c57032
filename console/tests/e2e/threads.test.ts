// The first run, and the work inside one thread: stops, events, terminal, transcript, artifacts,
// settings and loops.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { control, launch, openPage, refuseNextRead, requests, shoot } from './browser';

const DAEMON = 'http://localhost:3030';
let browser: Browser;
const folder = mkdtempSync(join(tmpdir(), 'ostrel-workspace-'));

beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
  rmSync(folder, { recursive: true, force: true });
});

interface Home {
  threads: { threadId: string; displayName: string }[];
}
const get = async <T>(path: string): Promise<T> => (await (await fetch(DAEMON + path)).json()) as T;
const threadNamed = async (name: string) =>
  (await get<Home>('/v1/ui/home')).threads.find((thread) => thread.displayName === name)
    ?.threadId ?? '';
const calls = async (path: string) =>
  (await requests()).filter((call) => call.path === path).length;

describe('the first run', () => {
  it('goes from the checklist through the intro and a workspace to a thread that gets a message', async () => {
    await control('reset', { data: 'empty' });
    await control('channel', { status: 'CONNECTED' });
    const page = await openPage(browser, '/dashboard/', { folder });
    await page.getByRole('heading', { name: 'Welcome to OSTREL' }).waitFor();
    await page.getByText(/^Good (morning|afternoon|evening)$/).waitFor();
    // The connected channel's step shows a check mark for its number; the two open ones theirs.
    const steps = page.getByRole('listitem');
    expect(await steps.allTextContents()).toEqual([
      expect.stringMatching(/^1\. Connect a channel.*Done$/),
      expect.stringMatching(/^22\. Add a workspace.*Set up$/),
      expect.stringMatching(/^33\. Attach your first thread.*Set up$/),
    ]);
    expect(await steps.first().locator('svg').count()).toBe(1);
    await shoot(page, 'flow-checklist');
    // Done is no dead end: it still leads to its page.
    await page.getByRole('link', { name: 'Done', exact: true }).click();
    await page.waitForURL(/\/channels\/$/);
    await page.getByRole('heading', { name: 'Channels', exact: true }).waitFor();
    await page.goBack();
    await page.getByRole('heading', { name: 'Welcome to OSTREL' }).waitFor();

    await page.getByRole('link', { name: 'Replay intro' }).click();
    await page.getByRole('heading', { name: 'DM your codebase' }).waitFor();
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByRole('heading', { name: 'How it works' }).waitFor();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('heading', { name: 'DM your codebase' }).waitFor();
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByRole('heading', { name: 'You stay in control' }).waitFor();
    await page.getByRole('link', { name: 'Get started' }).click();
    await page.getByRole('heading', { name: 'Welcome to OSTREL' }).waitFor();

    await page.getByRole('link', { name: /^Workspaces/ }).click();
    await page.getByText('No workspaces yet').waitFor();
    await page.getByRole('button', { name: 'Add folder' }).first().click();
    const path = page.getByRole('textbox', { name: 'Project folder' });
    await path.fill('~/dev/acme');
    await page.getByText('Invalid format').waitFor();
    expect(await page.getByRole('button', { name: 'Add folder' }).last().isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'Browse…' }).click();
    expect(await path.inputValue()).toBe(folder);
    await shoot(page, 'flow-add-workspace');
    await page.getByRole('button', { name: 'Add folder' }).last().click();
    await page.getByText(folder).waitFor();
    expect(
      (await requests()).filter((call) => call.path === '/v1/workspaces' && call.method === 'POST'),
    ).toHaveLength(1);

    await page.getByRole('link', { name: 'Attach a thread' }).click();
    await page.getByRole('button', { name: /Marina Duarte/ }).click();
    await page.getByRole('button', { name: new RegExp(folder.replaceAll('/', '\\/')) }).click();
    await page.getByRole('button', { name: /Claude Code/ }).click();
    await page.getByRole('button', { name: 'Attach thread' }).click();
    await page.getByText('No messages yet').waitFor();

    const composer = page.getByRole('textbox', { name: 'Whisper a steer to the agents…' });
    await composer.fill('   ');
    await composer.press('Enter');
    await composer.fill('first line');
    await composer.press('Shift+Enter');
    await composer.pressSequentially('second line');
    expect(await composer.inputValue()).toBe('first line\nsecond line');
    await composer.press('Enter');
    await page.locator('.whitespace-pre-wrap', { hasText: 'second line' }).waitFor();
    await expect.poll(() => composer.inputValue()).toBe('');
    const steers = (await requests()).filter((call) => call.path.endsWith('/steer'));
    expect(steers.map((call) => call.body)).toEqual([{ text: 'first line\nsecond line' }]);
    await shoot(page, 'flow-first-message');
    await page.context().close();
  });
});

describe('a thread', () => {
  let page: Page;
  let threadId: string;

  beforeAll(async () => {
    await control('reset', { data: 'demo' });
    threadId = await threadNamed('Storefront team');
  });

  it('shows a pushed stop, resolves it, and ignores the events of another thread', async () => {
    page = await openPage(browser, `/threads/${threadId}/`);
    await page.getByRole('heading', { name: 'Storefront team' }).waitFor();
    await control('stop', {
      threadId,
      kind: 'HUMAN_REQUESTED',
      title: 'Ana asks for a person',
      detail: 'She wants to talk about the launch date.',
      availableResolutions: ['TAKE_OVER', 'RETRY'],
    });
    await page.getByText('Ana asks for a person', { exact: true }).waitFor();
    await shoot(page, 'flow-stop');

    const chat = `/v1/threads/${threadId}/chat`;
    const before = await calls(chat);
    const other = await threadNamed('Billing on-call');
    await control('event', {
      name: 'integration.thread.message_ingested',
      payload: { threadId: other },
    });
    await page.waitForTimeout(400);
    expect(await calls(chat)).toBe(before);

    await page.getByRole('button', { name: 'Retry' }).click();
    await page.getByText('Ana asks for a person', { exact: true }).waitFor({ state: 'detached' });
    expect(
      (await requests()).some(
        (call) =>
          call.path.startsWith('/v1/stops/') &&
          (call.body as { resolution: string }).resolution === 'RETRY',
      ),
    ).toBe(true);
    await page.context().close();
  });

  it('keeps 500 of 600 live terminal frames', async () => {
    const issues = await get<{ groups: { items: { issueId: string; key: string }[] }[] }>(
      `/v1/threads/${threadId}/issues`,
    );
    const issue = issues.groups
      .flatMap((group) => group.items)
      .find((item) => item.key === 'SHOP-142');
    page = await openPage(browser, `/threads/${threadId}/issues/${issue?.issueId}/`);
    await page.getByTestId('terminal-live').waitFor();
    const frames = Array.from({ length: 600 }, (_, line) => ({
      line: `frame ${line}`,
      stream: line % 50 ? 'stdout' : 'stderr',
    }));
    await control('terminal', { issueId: issue?.issueId, frames });
    await page.getByText('› frame 599').waitFor();
    const lastIndex = await page
      .locator('[data-index]')
      .evaluateAll((rows) =>
        Math.max(...rows.map((row) => Number(row.getAttribute('data-index')))),
      );
    // Seven lines of the stored log come first.
    expect(lastIndex).toBe(7 + 500 - 1);
    await shoot(page, 'flow-terminal');
    await page.context().close();
  });

  it('heads the routed messages of an issue even when none were routed to it yet', async () => {
    const issues = await get<{ groups: { items: { issueId: string; key: string }[] }[] }>(
      `/v1/threads/${threadId}/issues`,
    );
    const items = issues.groups.flatMap((group) => group.items);
    for (const [key, bubbles] of [
      ['SHOP-142', true],
      ['SHOP-141', false],
    ] as const) {
      const issue = items.find((item) => item.key === key);
      page = await openPage(browser, `/threads/${threadId}/issues/${issue?.issueId}/`);
      const section = page.locator('section', {
        has: page.getByRole('heading', { name: 'Messages routed here' }),
      });
      await section.waitFor();
      expect((await section.locator('.whitespace-pre-wrap').count()) > 0, key).toBe(bubbles);
      await page.context().close();
    }
  });

  it('draws a bounded number of rows for a transcript of 10,000 entries', async () => {
    const long = await threadNamed('Billing on-call');
    await control('messages', { threadId: long, text: 'Ping', count: 9600 });
    page = await openPage(browser, `/threads/${long}/`);
    await page.getByText('Ping 9600').waitFor();
    expect(
      (await get<{ transcript: unknown[] }>(`/v1/threads/${long}/chat`)).transcript.length,
    ).toBe(10_000);
    expect(await page.locator('[data-index]').count()).toBeLessThan(60);
    await page.context().close();
  });

  it('links only web addresses of link artifacts, and falls back to a card for a missing image', async () => {
    await control('artifact', {
      threadId,
      kind: 'LINK',
      name: 'Sneaky',
      ref: 'javascript:alert(1)',
    });
    await control('artifact', { threadId, kind: 'IMAGE', name: 'Gone', ref: 'artifacts/gone.png' });
    page = await openPage(browser, `/threads/${threadId}/artifacts/`);
    await page.getByText('Sneaky').waitFor();
    expect(await page.locator('a', { hasText: 'Sneaky' }).count()).toBe(0);
    expect(await page.locator('a', { hasText: 'Cart preview' }).getAttribute('href')).toBe(
      'https://preview.example.com/cart',
    );
    await page.locator('a', { hasText: 'Gone' }).waitFor();
    await shoot(page, 'flow-artifacts');
    await page.context().close();
  });
});

describe('thread settings', () => {
  let page: Page;
  const open = async (threadId: string) => {
    page = await openPage(browser, `/threads/${threadId}/`);
    await page.getByRole('button', { name: 'Thread settings' }).click();
    await page.getByRole('dialog', { name: 'Thread settings' }).waitFor();
    await page.getByText('Agents on this conversation').waitFor();
  };

  it('refuses a loop at 24:00 or every 1441 minutes, and saves a valid one', async () => {
    await control('reset', { data: 'demo' });
    await open(await threadNamed('Marina Duarte'));
    await page.getByRole('button', { name: 'New loop' }).click();
    const save = page.getByRole('button', { name: 'Save loop' });
    await page.getByRole('textbox', { name: 'What to whisper' }).fill('Post the deploy status.');
    const time = page.getByRole('textbox', { name: 'Time' });
    await time.fill('24:00');
    await page.getByText('Invalid format').waitFor();
    expect(await save.isDisabled()).toBe(true);
    await time.fill('23:59');
    await page.getByText('Invalid format').waitFor({ state: 'detached' });

    await page.getByRole('radio', { name: 'Every so often' }).click();
    expect(await page.getByRole('textbox', { name: 'What to whisper' }).inputValue()).toBe(
      'Post the deploy status.',
    );
    const minutes = page.getByRole('spinbutton', { name: 'Every (minutes)' });
    await minutes.fill('1441');
    await page.getByText('Must be at most 1,440').waitFor();
    expect(await save.isDisabled()).toBe(true);
    await minutes.fill('1440');
    await shoot(page, 'flow-loop-editor');
    await save.click();
    await page.getByText('Every 1,440 min').waitFor();
    await shoot(page, 'flow-loops');
    await page.context().close();
  });

  it('keeps an unsaved prompt and tag across refetches, and the switch on while its tag is empty', async () => {
    await open(await threadNamed('Marina Duarte'));
    const prompt = page.getByRole('textbox', { name: 'Custom prompt' });
    await prompt.fill('Always answer in Portuguese.');
    await page
      .getByRole('switch', { name: /Can invoke/ })
      .first()
      .click();
    await page.waitForTimeout(500);
    expect(await prompt.inputValue()).toBe('Always answer in Portuguese.');

    const gate = page.getByRole('switch', { name: 'Only reply when mentioned' });
    await gate.click();
    await page.getByText('Some fields are invalid.').waitFor();
    expect(await gate.getAttribute('aria-checked')).toBe('true');
    await page.getByRole('textbox', { name: 'Mention tag' }).fill('@bot');
    await prompt.click();
    await page.waitForTimeout(500);
    const settings = await get<{ mentionGate: unknown }>(
      `/v1/threads/${await threadNamed('Marina Duarte')}/settings`,
    );
    expect(settings.mentionGate).toEqual({ enabled: true, tag: '@bot' });
    expect(await prompt.inputValue()).toBe('Always answer in Portuguese.');

    // Leaving the field sends the tag again, though it was not edited this time.
    const gateCalls = async () =>
      (await requests()).filter((call) => call.path.endsWith('/mention-gate'));
    const before = (await gateCalls()).length;
    await page.getByRole('textbox', { name: 'Mention tag' }).click();
    await prompt.click();
    await expect.poll(async () => (await gateCalls()).length).toBe(before + 1);
    expect((await gateCalls()).at(-1)?.body).toEqual({
      mentionGate: { enabled: true, tag: '@bot' },
    });

    // Leaving the field for the switch: the tag is sent, then the switch's "off". However slowly
    // the first is answered, the gate ends off.
    const thread = await threadNamed('Marina Duarte');
    await control('delay', {
      method: 'PUT',
      path: `/v1/threads/${thread}/mention-gate`,
      ms: 700,
      times: 1,
    });
    await page.getByRole('textbox', { name: 'Mention tag' }).click();
    await gate.click();
    await expect.poll(async () => (await gateCalls()).length).toBe(before + 3);
    await page.waitForTimeout(1000);
    expect(
      (await get<{ mentionGate: unknown }>(`/v1/threads/${thread}/settings`)).mentionGate,
    ).toEqual({ enabled: false });
    expect(await gate.getAttribute('aria-checked')).toBe('false');

    await page.getByRole('button', { name: 'Save prompt' }).click();
    await page.getByText('Prompt saved').waitFor();
    await page.context().close();
  });

  it('never shows the tag or prompt that a save replaced, nor drops what was typed meanwhile', async () => {
    await control('reset', { data: 'demo' });
    const thread = await threadNamed('Marina Duarte');
    const settingsPath = `/v1/threads/${thread}/settings`;
    await open(thread);
    const gate = page.getByRole('switch', { name: 'Only reply when mentioned' });
    const tag = page.getByRole('textbox', { name: 'Mention tag' });
    const prompt = page.getByRole('textbox', { name: 'Custom prompt' });
    const save = page.getByRole('button', { name: 'Save prompt' });
    // Every 10 ms, what the tag, the switch and the prompt show.
    await page.evaluate(() => {
      const shown: string[][] = [];
      (window as never as { shown: string[][] }).shown = shown;
      setInterval(() => {
        const field = (selector: string) =>
          (document.querySelector(selector) as HTMLInputElement | null)?.value ?? '';
        shown.push([
          field('#mention-tag'),
          document.querySelector('#mention-switch')?.getAttribute('aria-checked') ?? '',
          field('textarea[aria-label="Custom prompt"]'),
        ]);
      }, 10);
    });
    const shownSince = async (from: number) =>
      (await page.evaluate(() => (window as never as { shown: string[][] }).shown)).slice(from);
    const samples = async () => (await shownSince(0)).length;
    const refetchedAfter = async (calls: number) =>
      expect
        .poll(async () =>
          (await requests()).filter((call) => call.path === settingsPath && call.status),
        )
        .toHaveLength(calls + 1);
    const settingsFetches = async () =>
      (await requests()).filter((call) => call.path === settingsPath && call.status).length;

    // The gate is held on after the refusal of an empty tag; the tag typed then is saved, and
    // the refetch that follows is slow: the field keeps the tag and the switch stays on.
    await gate.click();
    await page.getByText('Some fields are invalid.').waitFor();
    await tag.fill('@bot');
    let fetched = await settingsFetches();
    await control('delay', { method: 'GET', path: settingsPath, ms: 700, times: 1 });
    let from = await samples();
    await prompt.click();
    await refetchedAfter(fetched);
    await page.waitForTimeout(100);
    expect(new Set((await shownSince(from)).map(([shownTag, on]) => `${shownTag} ${on}`))).toEqual(
      new Set(['@bot true']),
    );
    expect((await get<{ mentionGate: unknown }>(settingsPath)).mentionGate).toEqual({
      enabled: true,
      tag: '@bot',
    });

    // A prompt saved slowly, typed on while the save runs: the typing stays, and can be saved.
    await prompt.fill('Answer in Portuguese.');
    await control('delay', {
      method: 'PUT',
      path: `/v1/threads/${thread}/prompt`,
      ms: 700,
      times: 1,
    });
    fetched = await settingsFetches();
    from = await samples();
    await save.click();
    await prompt.press('End');
    await prompt.pressSequentially(' Be brief.');
    await refetchedAfter(fetched);
    await page.waitForTimeout(100);
    expect(await prompt.inputValue()).toBe('Answer in Portuguese. Be brief.');
    expect(await save.isEnabled()).toBe(true);
    // Never the empty prompt that the save replaced, never less than what was saved.
    for (const [, , shownPrompt] of await shownSince(from)) {
      expect(shownPrompt?.startsWith('Answer in Portuguese.'), shownPrompt).toBe(true);
    }

    // Saved, then the refetch fails: the field keeps what was saved, marked as saved.
    await refuseNextRead(settingsPath, 500, 'INTERNAL_ERROR');
    from = await samples();
    await save.click();
    await page.getByText('Prompt saved').waitFor();
    await expect
      .poll(async () =>
        (await requests()).filter((call) => call.path === settingsPath && call.status === 500),
      )
      .toHaveLength(3);
    await page.waitForTimeout(100);
    expect(new Set((await shownSince(from)).map(([, , shownPrompt]) => shownPrompt))).toEqual(
      new Set(['Answer in Portuguese. Be brief.']),
    );
    expect(await page.getByText('Prompt saved').isVisible()).toBe(true);
    expect(await save.isDisabled()).toBe(true);
    await page.context().close();
  });

  it('leaves the mention switch off after a "turn on" refused for anything but an empty tag', async () => {
    await control('reset', { data: 'demo' });
    const thread = await threadNamed('Marina Duarte');
    const gatePath = `/v1/threads/${thread}/mention-gate`;
    await open(thread);
    const gate = page.getByRole('switch', { name: 'Only reply when mentioned' });
    const refusals = [
      ['THREAD_NOT_FOUND', 404, 1, 'Thread not found.'],
      // Refused for the first call and both of its retries.
      ['RATE_LIMITED', 429, 3, 'Too many attempts. Please wait a moment and try again.'],
    ] as const;
    for (const [code, status, times, text] of refusals) {
      await control('answer', { method: 'PUT', path: gatePath, status, body: { code }, times });
      await gate.click();
      await page.getByText(text).waitFor();
      expect(await gate.getAttribute('aria-checked'), code).toBe('false');
      expect(await page.getByRole('textbox', { name: 'Mention tag' }).isDisabled()).toBe(true);
    }
    await shoot(page, 'flow-mention-refused');

    // A network failure raises no toast, and leaves the switch off as well.
    let attempts = 0;
    await page.route(`**${gatePath}`, (route) => {
      attempts += 1;
      return route.abort('connectionrefused');
    });
    await gate.click();
    await expect.poll(() => attempts).toBe(3);
    await page.waitForTimeout(200);
    expect(await gate.getAttribute('aria-checked')).toBe('false');
    await page.unroute(`**${gatePath}`);
    expect(
      (await get<{ mentionGate: unknown }>(`/v1/threads/${thread}/settings`)).mentionGate,
    ).toEqual({ enabled: false });
    await page.context().close();
  });

  it('says when its settings or its loops failed to load, and loads them on "Retry"', async () => {
    await control('reset', { data: 'demo' });
    const thread = await threadNamed('Storefront team');
    await refuseNextRead(`/v1/threads/${thread}/settings`, 502, 'GATEWAY_UNAVAILABLE');
    await refuseNextRead(`/v1/threads/${thread}/loops`, 503, 'RATE_LIMITED');
    page = await openPage(browser, `/threads/${thread}/`);
    await page.getByRole('button', { name: 'Thread settings' }).click();
    const dialog = page.getByRole('dialog', { name: 'Thread settings' });
    await dialog.getByText('Failed to load the thread settings').waitFor();
    await dialog
      .getByText('Channel gateway unavailable. Check that the service is running.')
      .waitFor();
    expect(await dialog.getByRole('status', { name: 'Loading' }).count()).toBe(0);
    await shoot(page, 'flow-thread-settings-load-failed');

    await dialog.getByRole('button', { name: 'Retry' }).click();
    await dialog.getByText('Agents on this conversation').waitFor();
    await dialog.getByText('Failed to load the loops').scrollIntoViewIfNeeded();
    await shoot(page, 'flow-loops-load-failed');
    await dialog.getByRole('button', { name: 'Retry' }).click();
    await dialog.getByText('Summarise what was merged yesterday in three lines.').waitFor();
    expect(await dialog.getByRole('button', { name: 'New loop' }).isEnabled()).toBe(true);
    await page.context().close();
  });

  it('keeps the dialog open when the daemon refuses to delete, and asks above it', async () => {
    await open(await threadNamed('Storefront team'));
    await page.getByRole('button', { name: 'Delete conversation' }).click();
    await page.getByRole('dialog', { name: 'Delete this conversation?' }).waitFor();
    expect(await page.getByRole('dialog', { name: 'Thread settings' }).count()).toBe(1);
    await page.keyboard.press('Escape');
    await page
      .getByRole('dialog', { name: 'Delete this conversation?' })
      .waitFor({ state: 'detached' });
    expect(await page.getByRole('dialog', { name: 'Thread settings' }).count()).toBe(1);
    expect((await requests()).filter((call) => call.method === 'DELETE')).toHaveLength(0);

    await page.getByRole('button', { name: 'Delete conversation' }).click();
    await page
      .getByRole('dialog', { name: 'Delete this conversation?' })
      .getByRole('button', { name: 'Delete conversation' })
      .click();
    await page.getByText('This conversation has work in progress', { exact: false }).waitFor();
    expect(await page.getByRole('dialog', { name: 'Thread settings' }).count()).toBe(1);
    await shoot(page, 'flow-delete-refused');
    await page.context().close();
  });
});
