// The entry page's first frame: there before any script runs, and taken over by the console
// without a moment in which the title bar is gone.

import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { CONSOLE_URL, control, launch, TOKEN_KEY } from './browser';
import { installFakeShell } from './fake-shell';

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
  await control('reset', { data: 'demo' });
});
afterAll(() => browser?.close());

/** Runs before the page's scripts: notes every state of #root that could have been painted. */
function watchRoot(): void {
  const seen: string[] = [];
  (window as unknown as { __rootStates: string[] }).__rootStates = seen;
  const note = () => {
    const root = document.getElementById('root');
    if (!root) return;
    const bar = root.querySelector('[data-ostrel-drag-region]');
    const state = !bar
      ? 'no title bar'
      : bar.textContent?.trim() !== 'ostrel'
        ? 'title bar without its word'
        : root.querySelector('[aria-busy="true"]')
          ? 'frame with splash'
          : 'frame with a screen';
    if (seen[seen.length - 1] !== state) seen.push(state);
  };
  // Observer callbacks run before the engine may paint again, so each one sees a paintable state.
  new MutationObserver(note).observe(document, { childList: true, subtree: true });
}

describe('the first frame', () => {
  it('is in the entry page and its duplicate, byte for byte', async () => {
    const entry = await (await fetch(`${CONSOLE_URL}/index.html`)).text();
    const duplicate = await (await fetch(`${CONSOLE_URL}/_shell.html`)).text();
    expect(duplicate).toBe(entry);
    const root = /<div id="root">(.*)<\/div>\s*<\/body>/s.exec(entry)?.[1] ?? '';
    expect(root).toMatch(/<div data-ostrel-drag-region="" class="[^"]*\bh-8\b[^"]*">/);
    expect(root).toMatch(
      /<span class="[^"]*text-xs[^"]*text-muted-foreground[^"]*">ostrel<\/span>/,
    );
    expect(root).toMatch(/<div class="h-full w-full bg-background" aria-busy="true"><\/div>/);
  });

  it('stays in place until the console draws its screen over it', async () => {
    const context = await browser.newContext({ viewport: { width: 980, height: 640 } });
    const page = await context.newPage();
    await page.addInitScript(installFakeShell, { secrets: { [TOKEN_KEY]: 'device-token' } });
    await page.addInitScript(watchRoot);
    // The shell opens the root, which the router sends on to the home page.
    await page.goto(`${CONSOLE_URL}/`);
    await page.getByRole('heading', { name: /working right now/ }).waitFor();
    const states = await page.evaluate(
      () => (window as unknown as { __rootStates: string[] }).__rootStates,
    );
    expect(states[0]).toBe('frame with splash');
    expect(states).not.toContain('no title bar');
    expect(states).not.toContain('title bar without its word');
    expect(states[states.length - 1]).toBe('frame with a screen');
    await context.close();
  });
});
