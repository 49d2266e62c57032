// The screens around the threads, with the real gateway behind the stand-in daemon when it is
// built: a thread deleted from its settings, a daemon that stops and comes back, odd names and
// huge counts in both languages, and a terminal that writes colour codes.

import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { control, launch, openPage, refuseNextRead, requests, shoot } from './browser';
import { built, sleep, startRealGateway } from './real-services';
import { DAEMON_URL, GATEWAY_PORT } from './setup';

interface Thread {
  threadId: string;
  displayName: string;
  status: string;
  channelKind: string;
  workspacePath: string;
  providers: string[];
  lastActivity: string;
}
interface Home {
  threads: Thread[];
}

const get = async <T>(path: string): Promise<T> =>
  (await (await fetch(DAEMON_URL + path)).json()) as T;

let browser: Browser;
let realGateway: Awaited<ReturnType<typeof startRealGateway>> | undefined;
let gatewayUrl = `http://127.0.0.1:${GATEWAY_PORT}`;

beforeAll(async () => {
  browser = await launch();
  if (built) {
    realGateway = await startRealGateway();
    gatewayUrl = realGateway.url;
  }
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await realGateway?.close();
  await control('reset', { data: 'demo', gatewayUrl: `http://127.0.0.1:${GATEWAY_PORT}` });
});

const reset = () => control('reset', { data: 'demo', gatewayUrl });
const sidebar = (page: Page) => page.getByRole('navigation', { name: 'Main navigation' });
const errorShown = (page: Page) => page.getByText(/Something went wrong|Thread not found/).count();

describe('deleting a thread', () => {
  it('takes it off the sidebar and the home page at once, fetches nothing of it again and shows no error, three times over', async () => {
    for (let round = 1; round <= 3; round++) {
      await reset();
      const thread = (await get<Home>('/v1/ui/home')).threads.find(
        (candidate) => candidate.status === 'IDLE',
      );
      if (!thread) throw new Error('the demo data has no idle thread');
      const page = await openPage(browser, `/threads/${thread.threadId}/`);
      await page.getByRole('heading', { name: thread.displayName }).waitFor();
      await sidebar(page).getByRole('link', { name: thread.displayName }).waitFor();

      await page.getByRole('button', { name: 'Thread settings' }).click();
      await page.getByRole('button', { name: 'Delete conversation' }).click();
      const before = (await requests()).length;
      await page
        .getByRole('dialog', { name: 'Delete this conversation?' })
        .getByRole('button', { name: 'Delete conversation' })
        .click();
      const deleted = Date.now();
      await page.waitForURL(/\/dashboard\/$/);
      await expect
        .poll(() => sidebar(page).getByRole('link', { name: thread.displayName }).count(), {
          timeout: 3000,
          interval: 50,
        })
        .toBe(0);
      const gone = Date.now() - deleted;
      await page.getByRole('heading', { name: /agents? working|No agents working/ }).waitFor();
      expect(await page.locator('main').getByText(thread.displayName).count()).toBe(0);
      console.log(`round ${round}: the sidebar dropped the deleted thread after ${gone} ms`);

      // Long enough for a late refetch of the thread's own reads to have been sent and answered.
      await sleep(1500);
      const after = (await requests()).slice(before);
      expect(after.filter((call) => call.path.includes(thread.threadId))).toEqual([
        expect.objectContaining({ method: 'DELETE', status: 204 }),
      ]);
      expect(after.filter((call) => call.path === '/v1/ui/home').length).toBeGreaterThan(0);
      expect(await errorShown(page)).toBe(0);
      expect(await sidebar(page).getByRole('link').count()).toBeGreaterThan(0);
      if (round === 1) await shoot(page, 'screens-after-delete');
      await page.context().close();
    }
  });
});

describe('a daemon that stops', () => {
  it('shows what could not be read as not read, not as empty, and the lists again after a Retry', async () => {
    await reset();
    const page = await openPage(browser, '/dashboard/');
    const names = (await get<Home>('/v1/ui/home')).threads.map((thread) => thread.displayName);
    await sidebar(page).getByRole('link', { name: names[0] }).waitFor();
    const pill = page.getByRole('status').filter({ hasText: /agents? running/ });
    const pillText = await pill.textContent();
    const threadLinks = async () =>
      (await sidebar(page).locator('ul').last().getByRole('link').allTextContents()).map((text) =>
        text.trim(),
      );
    const linksBefore = await threadLinks();

    await control('down', { ms: 10_000 });
    await page.reload();
    await page.getByText('Failed to load').waitFor({ timeout: 8000 });
    await sidebar(page).getByText('Could not load the threads').waitFor();
    expect(await page.getByText('No threads yet').count()).toBe(0);
    expect(await page.getByText(/agents? running/).count()).toBe(0);
    await shoot(page, 'screens-daemon-stopped');

    await expect
      .poll(
        () =>
          fetch(`${DAEMON_URL}/v1/health`).then(
            (answer) => answer.ok,
            () => false,
          ),
        {
          timeout: 15_000,
        },
      )
      .toBe(true);
    await page.locator('main').getByRole('button', { name: 'Retry' }).click();
    await sidebar(page).getByRole('link', { name: names[0] }).waitFor();
    await pill.waitFor();
    expect(await pill.textContent()).toBe(pillText);
    expect(await threadLinks()).toEqual(linksBefore);
    expect(await sidebar(page).getByText('Could not load the threads').count()).toBe(0);
    await page.context().close();
  });
});

describe('a thread page whose parts fail to load', () => {
  it('says that its stops and its artifacts could not be read, and reads them on Retry', async () => {
    await reset();
    const waiting = (await get<Home>('/v1/ui/home')).threads.find(
      (thread) => thread.status === 'NEEDS_ATTENTION',
    );
    if (!waiting) throw new Error('the demo data has no thread waiting for the user');
    const path = `/v1/threads/${waiting.threadId}`;
    await refuseNextRead(`${path}/needs-you`, 500, 'INTERNAL_ERROR');
    await refuseNextRead(`${path}/artifacts`, 500, 'INTERNAL_ERROR');
    const page = await openPage(browser, `/threads/${waiting.threadId}/`);
    const stops = page.getByRole('alert').filter({ hasText: 'Could not load what needs you here' });
    const artifacts = page
      .getByRole('alert')
      .filter({ hasText: 'Could not load the artifacts of this thread' });
    await stops.waitFor();
    await artifacts.waitFor();
    await shoot(page, 'screens-thread-parts-failed');

    await stops.getByRole('button', { name: 'Retry' }).click();
    await page.getByRole('region', { name: 'Needs you' }).waitFor();
    await artifacts.getByRole('button', { name: 'Retry' }).click();
    await artifacts.waitFor({ state: 'detached' });
    expect(await stops.count()).toBe(0);
    await page.context().close();
  });
});

const LONG = 'W'.repeat(260);
const ARABIC = 'تم نشر الإصدار على staging بنجاح';
const EMOJI = '🚀 Launch squad 👩🏽‍💻🎉';
const HUGE = 1_234_567;

/** The dashboard with 10,000 threads, the odd names among the first, and huge counts. */
function oddHome(real: Thread) {
  const names = [LONG, '', '   ', ARABIC, EMOJI];
  const threads = Array.from({ length: 10_000 }, (_, index) => ({
    ...real,
    threadId:
      index === 0
        ? real.threadId
        : `${real.threadId.slice(0, 24)}${String(index).padStart(12, '0')}`,
    displayName: names[index] ?? `Thread ${index}`,
    lastActivity: index === 3 ? ARABIC : real.lastActivity,
  }));
  return {
    agentsRunningNow: HUGE,
    needsYou: { threadId: real.threadId, threadDisplayName: LONG, stopKinds: ['APPROVAL_NEEDED'] },
    threads,
    activeSessions: threads.slice(0, 5),
    latestActivity: [{ kind: 'CONTACT', subtitle: ARABIC, threadId: real.threadId, at: '10:02' }],
    today: { issuesOpened: HUGE, issuesClosed: HUGE, medianResponseSeconds: 42 },
    channels: [{ kind: 'WHATSAPP', status: 'CONNECTED' }],
  };
}

/** Elements whose content runs out of their box where it shows: neither cut nor scrolled. */
const spills = (page: Page) =>
  page.evaluate(() =>
    [...document.querySelectorAll<HTMLElement>('nav *, main *')]
      .filter((element) => {
        const style = getComputedStyle(element);
        if (style.display === 'inline' || element.clientWidth === 0) return false;
        // Text, not a badge placed to stand out of its avatar on purpose.
        const text = [...element.childNodes].some(
          (node) => node.nodeType === Node.TEXT_NODE && node.textContent?.trim(),
        );
        if (!text) return false;
        if (style.overflowX !== 'visible') return false;
        return element.scrollWidth > element.clientWidth + 1;
      })
      .map((element) => `${element.tagName}.${element.className}`.slice(0, 120)),
  );

describe('odd data', () => {
  it('keeps long, blank, right-to-left and emoji names in their boxes and counts in the locale format, in both languages', async () => {
    await reset();
    const [real] = (await get<Home>('/v1/ui/home')).threads;
    if (!real) throw new Error('the demo data has no thread');
    const home = oddHome(real);
    await control('answer', { method: 'GET', path: '/v1/ui/home', body: home });
    await control('answer', {
      method: 'GET',
      path: '/v1/issues',
      body: {
        statsLine: { awaitingInput: HUGE, working: 2, completed: 3, archived: 0 },
        groups: [
          {
            status: 'NEEDS_INPUT',
            items: [
              {
                issueId: 'i1',
                key: 'K-1',
                title: LONG,
                status: 'NEEDS_INPUT',
                threadId: real.threadId,
                threadDisplayName: '  ',
              },
              {
                issueId: 'i2',
                key: 'K-2',
                title: ARABIC,
                status: 'NEEDS_INPUT',
                threadId: real.threadId,
                threadDisplayName: ARABIC,
                meta: LONG,
              },
            ],
          },
        ],
        archived: [],
      },
    });

    for (const [language, count, pill] of [
      ['en-US', '1,234,567', '1,234,567 agents running'],
      ['pt-BR', '1.234.567', '1.234.567 agentes em execução'],
    ] as const) {
      const page = await openPage(browser, '/dashboard/', { language });
      await page.getByText(pill).waitFor();
      // Ten thousand links make the page's role queries slow: what follows reads the page itself.
      const seen = await page.evaluate(
        ({ arabic, emoji, long }) => {
          const links = [...document.querySelectorAll('nav ul a[href^="/threads/"]')];
          const named = (text: string) =>
            [...document.querySelectorAll<HTMLElement>('nav ul a span[dir="auto"]')].find(
              (span) => span.textContent === text,
            );
          const direction = (text: string) => {
            const span = named(text);
            return span ? getComputedStyle(span).direction : 'missing';
          };
          const name = [...document.querySelectorAll<HTMLElement>('main span[dir="auto"]')].find(
            (span) => span.textContent === long,
          );
          const button = [...document.querySelectorAll('main a')].find((link) =>
            /Open session|Abrir sessão/.test(link.textContent ?? ''),
          );
          return {
            today: document.querySelector('main dd')?.textContent,
            issues: document.querySelector('nav a[href="/issues/"]')?.textContent,
            links: links.length,
            // What a link's accessible name is made of: the avatar is hidden from it.
            blankNames: links
              .map((link) => link.querySelector('span[dir="auto"]')?.textContent)
              .filter((text) => text === 'No name' || text === 'Sem nome').length,
            arabic: direction(arabic),
            emoji: direction(emoji),
            nameCut: name ? name.scrollWidth > name.clientWidth : false,
            nameEnd: name?.getBoundingClientRect().right ?? Infinity,
            buttonStart: button?.getBoundingClientRect().left ?? 0,
            sentence: [...(name?.parentElement?.children ?? [])]
              .map((part) => (part === name ? '<name>' : part.textContent))
              .join(' '),
          };
        },
        { arabic: ARABIC, emoji: EMOJI, long: LONG },
      );
      expect(seen).toEqual({
        today: count,
        issues: expect.stringContaining(language === 'en-US' ? '1,234,572' : '1.234.572'),
        links: 10_000,
        blankNames: 2,
        arabic: 'rtl',
        emoji: 'ltr',
        nameCut: true,
        nameEnd: expect.any(Number),
        buttonStart: expect.any(Number),
        sentence: language === 'en-US' ? '<name> needs you' : '<name> precisa de você',
      });
      expect(seen.nameEnd).toBeLessThanOrEqual(seen.buttonStart);
      expect(await spills(page)).toEqual([]);
      await shoot(page, `screens-odd-dashboard-${language}`);

      await page.goto(page.url().replace('/dashboard/', '/issues/'));
      await page.getByText(ARABIC, { exact: true }).first().waitFor();
      expect(
        await page
          .getByText(language === 'en-US' ? '1,234,567 awaiting input' : '1.234.567', {
            exact: false,
          })
          .count(),
      ).toBeGreaterThan(0);
      expect(await spills(page)).toEqual([]);
      await shoot(page, `screens-odd-issues-${language}`);
      await page.context().close();
    }
  }, 120_000);

  it('shows a thread whose name and messages are long, blank or right-to-left in their boxes', async () => {
    await reset();
    const [real] = (await get<Home>('/v1/ui/home')).threads;
    if (!real) throw new Error('the demo data has no thread');
    await control('messages', { threadId: real.threadId, text: ARABIC });
    await control('messages', { threadId: real.threadId, text: LONG });
    for (const language of ['en-US', 'pt-BR']) {
      const page = await openPage(browser, `/threads/${real.threadId}/`, { language });
      await page.getByText(ARABIC, { exact: true }).waitFor();
      expect(
        await page
          .getByText(ARABIC, { exact: true })
          .evaluate((element) => getComputedStyle(element).direction),
      ).toBe('rtl');
      expect(await spills(page)).toEqual([]);
      await shoot(page, `screens-odd-chat-${language}`);
      await page.context().close();
    }
  });
});

describe('a terminal that writes colour codes', () => {
  it('shows the colours and none of the codes', async () => {
    await reset();
    const [real] = (await get<Home>('/v1/ui/home')).threads;
    if (!real) throw new Error('the demo data has no thread');
    const issues = await get<{ groups: { items: { issueId: string }[] }[] }>(
      `/v1/threads/${real.threadId}/issues`,
    );
    const issueId = issues.groups.flatMap((group) => group.items)[0]?.issueId ?? '';
    const page = await openPage(browser, `/threads/${real.threadId}/issues/${issueId}/`);
    await page.getByTestId('terminal-live').waitFor();
    const E = '\u001b';
    await control('terminal', {
      issueId,
      frames: [
        { line: `${E}[32mgreen ansi${E}[0m and plain` },
        { line: `${E}[1;31mFAIL${E}[0m src/cart.test.ts ${E}[2m(12 ms)${E}[22m` },
        { line: `${E}[2K${E}[1G${E}[36m⠋${E}[39m building ${E}]0;vite${E}\\` },
        {
          name: 'browser.terminal_action_detected',
          tool: 'Bash',
          input: `${E}[33mnpm test${E}[0m`,
        },
        {
          line: `${E}[38;5;208morange${E}[0m ${E}[48;2;30;60;90mblue ground${E}[0m`,
          stream: 'stderr',
        },
      ],
    });
    await page.getByText('green ansi', { exact: true }).waitFor();
    const text =
      (await page.locator('section').filter({ hasText: 'Terminal session' }).textContent()) ?? '';
    expect(text).not.toContain(E);
    expect(text).not.toMatch(/\[\d+(;\d+)*m|\]0;/);
    expect(
      await page
        .getByText('green ansi', { exact: true })
        .evaluate((element) => getComputedStyle(element).color),
    ).toBe('rgb(74, 222, 128)');
    expect(
      await page
        .getByText('FAIL', { exact: true })
        .evaluate((element) => getComputedStyle(element).fontWeight),
    ).toBe('600');
    await page.getByText('building', { exact: false }).waitFor();
    await shoot(page, 'screens-terminal-colours');
    await page.context().close();
  });
});
