// Screenshots of every screen in both themes and both languages, for a person to look at, and
// each checked by axe for serious accessibility problems.

import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { axeViolations, control, launch, openPage, shoot } from './browser';

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
  await control('reset', { data: 'demo' });
});
afterAll(() => browser?.close());

async function threadIds(): Promise<string[]> {
  const home = (await (await fetch('http://localhost:3030/v1/ui/home')).json()) as {
    threads: { threadId: string }[];
  };
  return home.threads.map((thread) => thread.threadId);
}

describe('every screen', () => {
  it(
    'renders whole at 980 x 640 in both languages and themes, without serious axe findings',
    { timeout: 240_000 },
    async () => {
      const [storefront, waiting] = await threadIds();
      const issues = (await (
        await fetch(`http://localhost:3030/v1/threads/${storefront}/issues`)
      ).json()) as {
        groups: { items: { issueId: string }[] }[];
      };
      const issueId = issues.groups.flatMap((group) => group.items)[0]?.issueId;
      const screens: [string, string][] = [
        ['dashboard', '/dashboard/'],
        ['workspaces', '/workspaces/'],
        ['issues', '/issues/'],
        ['channels', '/channels/'],
        ['settings', '/settings/'],
        ['account', '/settings/account/'],
        ['chat', `/threads/${storefront}/`],
        ['chat-stop', `/threads/${waiting}/`],
        ['thread-issues', `/threads/${storefront}/issues/`],
        ['issue', `/threads/${storefront}/issues/${issueId}/`],
        ['artifacts', `/threads/${storefront}/artifacts/`],
        ['attach', '/attach/'],
        ['onboarding', '/onboarding/'],
        ['styleguide', '/styleguide/'],
      ];
      const findings: string[] = [];
      for (const language of ['en-US', 'pt-BR']) {
        for (const dark of [false, true]) {
          for (const [name, path] of screens) {
            const page = await openPage(browser, path, { language, dark });
            // The style guide keeps its own theme switch.
            if (dark && name === 'styleguide')
              await page.getByRole('button', { name: /Dark|Escuro/ }).click();
            await page.waitForTimeout(700);
            await shoot(page, `${name}-${language}-${dark ? 'dark' : 'light'}`);
            if (!dark && language === 'en-US') {
              findings.push(...(await axeViolations(page)).map((line) => `${name}: ${line}`));
            }
            await page.context().close();
          }
        }
      }
      expect(findings).toEqual([]);
    },
  );
});
