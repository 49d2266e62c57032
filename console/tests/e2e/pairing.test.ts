// Pairing the WhatsApp channel through the daemon's relay to a gateway, and attaching a thread.

import type { Browser, Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import {
  axeViolations,
  CONSOLE_URL,
  control,
  emit,
  gatewayControl,
  launch,
  opened,
  openPage,
  readCode,
  refuseNextRead,
  requests,
  setHidden,
  shellOpened,
  shoot,
} from './browser';

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());

const WIZARD = '/v1/ui/attach-thread-wizard';

const gatewayCode = async () => ((await gatewayControl('state')) as { code: string }).code;
/** The code that the daemon hands the sandbox's phone, which must be the one on the screen. */
const pairingCode = async () => ((await control('pairing')) as { code: string }).code;

/** How often the page has asked for the channel itself. */
const channelPolls = async () =>
  (await requests()).filter(
    (call) => call.method === 'GET' && /channel\/channels\/[\w-]{36}$/.test(call.path),
  ).length;

/** How often the page has asked the gateway to connect the channel. */
const connects = async () =>
  (await requests()).filter((call) => call.path.endsWith('/connect')).length;

/**
 * The channels page on a clock that moves only when the test says, with "Connect channel"
 * clicked. With `holdCode` the gateway answers the connect without a code.
 */
async function connectOnAHeldClock({ holdCode = false } = {}) {
  await control('reset', { data: 'empty' });
  await gatewayControl('reset');
  if (holdCode) await gatewayControl('hold-code');
  const page = await openPage(browser, '/channels/', {});
  await page.clock.install();
  await page.reload();
  await page.getByRole('button', { name: 'Connect channel' }).click();
  return page;
}

const GONE = 'Channel gateway unavailable. Check that the service is running.';

/** Where the page asks the daemon for the channel's status. */
async function statusPath(): Promise<string> {
  const { channel } = (await gatewayControl('state')) as { channel: { id: string } };
  return `/v1/external/channel/channel/channels/${channel.id}`;
}

/** Has the daemon answer every status read as it does when the gateway is gone. */
async function refuseStatus(): Promise<void> {
  const body = { code: 'GATEWAY_UNAVAILABLE', message: 'gateway unavailable' };
  await control('answer', { method: 'GET', path: await statusPath(), status: 502, body });
}

/** The channels page on fresh stand-ins, with "Connect channel" clicked and its code shown. */
async function showCode(gatewaySetUp?: string): Promise<{ page: Page; qr: Locator }> {
  await control('reset', { data: 'empty' });
  await gatewayControl('reset');
  if (gatewaySetUp) await gatewayControl(gatewaySetUp);
  const page = await openPage(browser, '/channels/');
  await page.getByRole('button', { name: 'Connect channel' }).click();
  const qr = page.getByTestId('pairing-qr');
  await qr.waitFor();
  return { page, qr };
}

/** Has the gateway turn its code over, and waits until the page shows the new one. */
async function rotateAndWaitFor(page: Page): Promise<void> {
  const shown = await page.getByTestId('pairing-qr').evaluate((element) => element.outerHTML);
  await gatewayControl('rotate');
  await page.waitForFunction(
    (previous) => document.querySelector('[data-testid="pairing-qr"]')?.outerHTML !== previous,
    shown,
  );
}

/** Lets the page draw what the clock's last jump set off, so that what is not there is seen. */
const settle = (page: Page) => page.waitForTimeout(250);

const DESCRIPTION = /Once it's running, scan this QR code/;

/**
 * Has the page's status reads answered as the daemon answers them while its path to the gateway
 * refuses, from the next read on for `ms`; `refused` counts the reads and retries so answered.
 */
async function refusingStatus(page: Page) {
  const status = await statusPath();
  let span = 0;
  let from: number | null = null;
  let refused = 0;
  await page.route(`**${status}`, async (route) => {
    const now = Date.now();
    if (span > 0 && from === null) from = now;
    if (from === null || now >= from + span) return route.continue();
    refused += 1;
    return route.fulfill({
      status: 502,
      headers: {
        'Access-Control-Allow-Origin': CONSOLE_URL,
        'Access-Control-Allow-Credentials': 'true',
      },
      contentType: 'application/json',
      body: JSON.stringify({ code: 'GATEWAY_UNAVAILABLE', message: 'gateway unavailable' }),
    });
  });
  return {
    refuse: (ms: number) => {
      span = ms;
      from = null;
    },
    refused: () => refused,
  };
}

describe('pairing', () => {
  it('shows the gateway code, follows a rotation and ends connected', async () => {
    await control('reset', { data: 'empty' });
    await gatewayControl('reset');
    await expect(control('pairing')).rejects.toThrow('answered 404');
    const page = await openPage(browser, '/channels/');
    await page.getByText('Not connected').waitFor();
    await page.getByRole('button', { name: 'Connect channel' }).click();

    const qr = page.getByTestId('pairing-qr');
    await qr.waitFor();
    expect(await readCode(page, 'flow-pairing-qr')).toBe(await gatewayCode());
    expect(await pairingCode()).toBe(await gatewayCode());
    expect(await axeViolations(page)).toEqual([]);

    await rotateAndWaitFor(page);
    const rotated = await gatewayCode();
    expect(await readCode(page, 'flow-pairing-qr-rotated')).toBe(rotated);
    expect(await pairingCode()).toBe(rotated);

    await gatewayControl('pair');
    await page.getByText('WhatsApp connected').waitFor();
    await shoot(page, 'flow-pairing-connected');
    await page.getByRole('button', { name: 'Close', exact: true }).first().click();
    await page.getByText('Connected', { exact: true }).waitFor();

    // Connected already: the connect answer says so, and nothing is polled.
    const polledBefore = await channelPolls();
    await page.getByRole('button', { name: 'Connect channel' }).click();
    await page.getByText('WhatsApp connected').waitFor();
    await page.waitForTimeout(2500);
    expect(await channelPolls()).toBe(polledBefore);
    await page.context().close();
  });

  it('expires the attempt three minutes after its first code, rotations included, and starts a new one', async () => {
    const page = await connectOnAHeldClock();
    const qr = page.getByTestId('pairing-qr');
    await qr.waitFor();
    await page.clock.fastForward('01:00');
    await rotateAndWaitFor(page);
    // 179 s after the first code, the rotated one is still shown; 181 s after, the attempt is over.
    await page.clock.fastForward('01:59');
    await settle(page);
    expect(await qr.isVisible()).toBe(true);
    await page.clock.fastForward('00:02');
    await page.getByText('Code expired').waitFor();
    await shoot(page, 'flow-pairing-expired');

    // A code the gateway sends after that belongs to the pairing that ended: it revives nothing.
    await gatewayControl('rotate');
    await settle(page);
    expect(await page.getByText('Code expired').isVisible()).toBe(true);

    const before = await connects();
    await page.getByRole('button', { name: 'Generate a new code' }).click();
    await qr.waitFor();
    expect(await connects()).toBe(before + 1);
    // The new attempt counts its own three minutes.
    await page.clock.fastForward('02:59');
    await settle(page);
    expect(await qr.isVisible()).toBe(true);
    await page.clock.fastForward('00:02');
    await page.getByText('Code expired').waitFor();
    await page.context().close();
  });

  it('counts the three minutes from the first code shown, not from a connect answer without one', async () => {
    const page = await connectOnAHeldClock({ holdCode: true });
    await page.getByText('Connecting your linked WhatsApp account…').waitFor();
    await page.clock.fastForward('03:01');
    await settle(page);
    expect(await page.getByText('Code expired').count()).toBe(0);

    await gatewayControl('rotate');
    await page.getByTestId('pairing-qr').waitFor();
    await page.clock.fastForward('01:00');
    await rotateAndWaitFor(page);
    await page.clock.fastForward('01:59');
    await settle(page);
    expect(await page.getByTestId('pairing-qr').isVisible()).toBe(true);
    await page.clock.fastForward('00:02');
    await page.getByText('Code expired').waitFor();
    await page.context().close();
    await gatewayControl('reset');
  });

  it.each([
    ['no code comes', false],
    ['a code comes on the stream', true],
  ])(
    'ends a dialog opened again without a code once the gateway stops connecting, when %s',
    async (_, codeComes) => {
      await control('reset', { data: 'empty' });
      await gatewayControl('reset');
      const page = await openPage(browser, '/channels/');
      const dialog = page.getByRole('dialog');
      const connectChannel = page.getByRole('button', { name: 'Connect channel' });
      await connectChannel.click();
      const qr = page.getByTestId('pairing-qr');
      await qr.waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });

      // The gateway answers the next connect without a code, as it does for a linked device
      // that it connects again: there is nothing to scan, unless a code comes after all.
      await gatewayControl('hold-code');
      await connectChannel.click();
      await dialog.getByText('Connecting your linked WhatsApp account…').waitFor();
      expect(await dialog.getByText(DESCRIPTION).count()).toBe(0);
      if (codeComes) {
        await gatewayControl('rotate');
        await qr.waitFor();
      }
      const name = `flow-pairing-reopened-${codeComes ? 'code' : 'no-code'}`;
      await opened(page);
      if (codeComes) expect(await readCode(page, name)).toBe(await gatewayCode());
      else await shoot(page, name);

      // Only a pairing that showed a code can have ended; a linked channel is just not connected.
      await gatewayControl('end-pairing');
      const [title, hint, again] = codeComes
        ? ['Pairing ended', 'The gateway ended this pairing', 'Generate a new code']
        : ['Not connected', 'The gateway stopped connecting this linked channel.', 'Retry'];
      await dialog.getByText(title, { exact: true }).waitFor();
      await dialog.getByText(hint, { exact: false }).waitFor();
      for (const gone of [
        DESCRIPTION,
        'Connecting your linked WhatsApp account…',
        'Pairing ended',
      ]) {
        if (gone !== title) expect(await dialog.getByText(gone).count()).toBe(0);
      }
      expect(await qr.count()).toBe(0);
      await shoot(page, `${name}-ended`);

      // A new code comes from a pairing of its own, and is the one the gateway now pairs with.
      await dialog.getByRole('button', { name: again, exact: true }).click();
      await qr.waitFor();
      expect(await readCode(page, `${name}-new`)).toBe(await gatewayCode());
      await page.context().close();
      await gatewayControl('reset');
    },
  );

  it('starts a new attempt when the dialog is opened again before its closing is over', async () => {
    const { page, qr } = await showCode();
    const before = await connects();
    // Closed and opened again in one go, as by a quick hand, well inside the closing animation.
    await page.evaluate(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      const open = [...document.querySelectorAll('button')].find(
        (button) => button.textContent === 'Connect channel',
      );
      open?.click();
    });
    await qr.waitFor();
    expect(await connects()).toBe(before + 1);
    await page.context().close();
  });

  it.each([
    ['the daemon answers that the gateway is gone', GONE],
    ['the request fails', 'Network error'],
    ['the answer does not come in time', 'The gateway did not answer within 5 seconds.'],
  ])(
    'takes the code off and offers Retry once the status cannot be read: %s',
    async (failure, reason) => {
      const { page, qr } = await showCode();
      const status = await statusPath();
      const gone = failure.startsWith('the daemon');
      const late = failure.endsWith('in time');
      if (gone) {
        await refuseStatus();
      } else if (late) {
        await control('delay', { method: 'GET', path: status, ms: 60_000 });
      } else {
        await page.route(`**${status}`, (route) => route.abort('connectionrefused'));
      }
      const dialog = page.getByRole('dialog');
      await dialog.getByText(reason, { exact: true }).waitFor({ timeout: 30_000 });
      expect(await qr.count()).toBe(0);
      expect(await page.getByText('Waiting for you to scan the code…').count()).toBe(0);
      // An unreachable gateway or daemon is no toast's to tell; a failure of no known kind is.
      expect(await page.locator('[data-sonner-toast]').count()).toBe(late ? 1 : 0);

      await opened(page);
      await shoot(page, `flow-pairing-status-lost-${gone ? 'gateway' : late ? 'late' : 'network'}`);
      expect(await dialog.getByText(DESCRIPTION).count()).toBe(0);
      if (gone) {
        // The shell's word that the gateway is down becomes the dialog's view, with the restart as
        // its one way on, in place of the failure and its Retry.
        await emit(page, 'supervision-changed', { state: { kind: 'down', sidecar: 'gateway' } });
        await dialog.getByText('Channel offline').waitFor();
        expect(await page.getByText('Channel offline').filter({ visible: true }).count()).toBe(1);
        expect(await dialog.getByRole('button', { name: 'Retry' }).count()).toBe(0);
        await shoot(page, 'flow-pairing-gateway-down');
        await dialog.getByRole('button', { name: 'Restart' }).click();
        expect(await shellOpened(page)).toContain('retry_boot');
        await emit(page, 'supervision-changed', { state: { kind: 'healthy' } });
        await dialog.getByText(GONE, { exact: true }).waitFor();
      }
      await control('reset', { data: 'empty' });
      await page.unroute(`**${status}`);
      // A new attempt, with the status readable again, shows the gateway's new code and links.
      await dialog.getByRole('button', { name: 'Retry' }).click();
      await qr.waitFor();
      expect(await readCode(page, 'flow-pairing-status-back')).toBe(await gatewayCode());
      await gatewayControl('pair');
      await page.getByText('WhatsApp connected').waitFor();
      await page.context().close();
    },
  );

  it.each(['the header button', 'the WhatsApp row', 'Retry'])(
    'follows the codes of the pairing under way in a dialog opened again from %s',
    async (way) => {
      const { page, qr } = await showCode();
      const dialog = page.getByRole('dialog');
      if (way === 'Retry') {
        // The gateway is reported down and then up again, while its pairing runs on.
        await emit(page, 'supervision-changed', { state: { kind: 'down', sidecar: 'gateway' } });
        await dialog.getByRole('button', { name: 'Restart' }).waitFor();
        expect(await qr.count()).toBe(0);
        await emit(page, 'supervision-changed', { state: { kind: 'healthy' } });
        await dialog.getByRole('button', { name: 'Retry' }).click();
      } else {
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
        const opener =
          way === 'the header button'
            ? page.getByRole('button', { name: 'Connect channel' })
            : page.getByRole('button', { name: /^WhatsApp/ });
        await opener.click();
      }
      // The connect joins the pairing, whose code came on the stream before this attempt began.
      await qr.waitFor();
      const name = `flow-pairing-joined-${way.split(' ').at(-1)?.toLowerCase()}`;
      expect(await readCode(page, name)).toBe(await gatewayCode());
      for (const turn of [1, 2]) {
        await rotateAndWaitFor(page);
        expect(await readCode(page, `${name}-${turn}`)).toBe(await gatewayCode());
      }
      await gatewayControl('pair');
      await page.getByText('WhatsApp connected').waitFor();
      await page.context().close();
    },
  );

  it('says once that the gateway is down: in the dialog while it is open, above the screen otherwise', async () => {
    const { page } = await showCode();
    const dialog = page.getByRole('dialog');
    const offline = page.getByText('Channel offline').filter({ visible: true });
    await emit(page, 'supervision-changed', { state: { kind: 'down', sidecar: 'gateway' } });
    await dialog.getByText('Channel offline').waitFor();
    expect(await offline.count()).toBe(1);
    expect(
      await page.getByRole('button', { name: 'Restart' }).filter({ visible: true }).count(),
    ).toBe(1);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await offline.count()).toBe(1);
    await page.context().close();
  });

  it('shows the code turned over while the page was hidden once it is shown again', async () => {
    const { page } = await showCode();
    await rotateAndWaitFor(page);
    await setHidden(page, true);
    await expect
      .poll(async () => ((await control('streams')) as { events: number }).events)
      .toBe(0);
    await gatewayControl('rotate');
    await setHidden(page, false);
    await expect.poll(() => readCode(page, 'flow-pairing-hidden')).toBe(await gatewayCode());
    // Its later codes are followed as they come.
    await rotateAndWaitFor(page);
    expect(await readCode(page, 'flow-pairing-hidden-rotated')).toBe(await gatewayCode());
    await page.context().close();
  });

  it('sends no connect when shown again after its pairing ended while it was hidden', async () => {
    const { page, qr } = await showCode();
    await setHidden(page, true);
    await expect
      .poll(async () => ((await control('streams')) as { events: number }).events)
      .toBe(0);
    await gatewayControl('end-pairing');
    const before = await connects();
    await setHidden(page, false);
    await page.getByRole('dialog').getByText('Pairing ended').waitFor();
    await expect
      .poll(async () => ((await control('streams')) as { events: number }).events)
      .toBe(1);
    await page.waitForTimeout(2500);
    expect(await connects()).toBe(before);
    expect(await qr.count()).toBe(0);
    await page.context().close();
  });

  it('keeps the code while status reads fail for a moment, ends on failures that last, and shows a link made meanwhile', async () => {
    const { page, qr } = await showCode();
    const dialog = page.getByRole('dialog');
    expect(await dialog.getByText(DESCRIPTION).count()).toBe(1);
    const path = await refusingStatus(page);
    for (const ms of [1000, 3000]) {
      const before = path.refused();
      path.refuse(ms);
      await page.waitForTimeout(ms + 3000);
      expect(path.refused()).toBeGreaterThan(before);
      expect(await qr.isVisible()).toBe(true);
      expect(await dialog.getByText(GONE).count()).toBe(0);
    }

    path.refuse(Infinity);
    const refusedFrom = Date.now();
    await dialog.getByText(GONE, { exact: true }).waitFor({ timeout: 20_000 });
    console.log(`status refused: the failed view after ${Date.now() - refusedFrom} ms`);
    expect(await qr.count()).toBe(0);
    expect(await dialog.getByText(DESCRIPTION).count()).toBe(0);
    await shoot(page, 'flow-pairing-failed');

    // The phone scanned the code while it was shown, and the gateway linked; the path comes back.
    await gatewayControl('pair');
    path.refuse(0);
    await dialog.getByText('WhatsApp connected').waitFor({ timeout: 5000 });
    expect(await dialog.getByText(DESCRIPTION).count()).toBe(0);
    await page.locator('main').getByText('Connected', { exact: true }).waitFor({ timeout: 5000 });
    await shoot(page, 'flow-pairing-linked-after-failure');
    await page.context().close();
  });

  it.each([
    ['a code of its own', false],
    ['the code text that the earlier pairing started with', true],
  ])(
    'keeps a late code of the earlier pairing off the screen when the new one starts with %s',
    async (_, sameText) => {
      const { page, qr } = await showCode(sameText ? 'same-first-code' : undefined);
      // Caught up with the stream: the page follows the earlier pairing's rotation.
      await rotateAndWaitFor(page);

      // The earlier pairing turns its code over and ends; the stream brings both only after the
      // next attempt's connect has been answered, and before the new pairing's own first code.
      await control('gateway-events', { held: true });
      await gatewayControl('rotate');
      await gatewayControl('end-pairing');
      await page.getByRole('button', { name: 'Generate a new code' }).click();
      await qr.waitFor();
      const fresh = await gatewayCode();
      const name = `flow-pairing-late-code${sameText ? '-same-text' : ''}`;
      for (const release of [{ held: true, pass: 2 }, { held: false }]) {
        await control('gateway-events', release);
        await settle(page);
        expect(await readCode(page, release.held ? name : `${name}-all`)).toBe(fresh);
      }

      // The new pairing's own rotations are still followed.
      await rotateAndWaitFor(page);
      expect(await readCode(page, `${name}-rotated`)).toBe(await gatewayCode());
      await page.context().close();
    },
  );

  it('ends a connect answered without a code once the status cannot be read', async () => {
    await control('reset', { data: 'empty' });
    await gatewayControl('reset');
    await gatewayControl('hold-code');
    const page = await openPage(browser, '/channels/');
    await page.getByRole('button', { name: 'Connect channel' }).click();
    await page.getByText('Connecting your linked WhatsApp account…').waitFor();
    await refuseStatus();
    await page.getByRole('dialog').getByText(GONE, { exact: true }).waitFor();
    expect(await page.getByText('Connecting your linked WhatsApp account…').count()).toBe(0);
    await page.getByRole('button', { name: 'Retry' }).waitFor();
    await page.context().close();
  });

  it('shows the relay failure with a retry when the gateway cannot be reached', async () => {
    await control('reset', { data: 'empty', gatewayUrl: 'http://127.0.0.1:9' });
    const page = await openPage(browser, '/channels/');
    await page.getByRole('button', { name: 'Connect channel' }).click();
    await page.getByText(GONE).waitFor();
    expect(await page.locator('[data-sonner-toast]').count()).toBe(0);
    await page.getByRole('button', { name: 'Retry' }).waitFor();
    await page.context().close();
    await control('reset', { data: 'demo', gatewayUrl: 'http://127.0.0.1:3032' });
  });
});

const refuseTheNextSearch = () => refuseNextRead(WIZARD, 429, 'RATE_LIMITED');

describe('the attach wizard', () => {
  it('attaches a thread and lands in its chat', async () => {
    await control('reset', { data: 'demo' });
    const page = await openPage(browser, '/attach/');
    const attached = page.getByRole('button', { name: /Storefront team/ });
    await attached.waitFor();
    expect(await attached.isDisabled()).toBe(true);
    expect(await axeViolations(page)).toEqual([]);

    const search = page.getByRole('textbox', { name: 'Search contacts and groups' });
    const searches = async () =>
      (await requests()).filter(
        (call) => call.path === '/v1/ui/attach-thread-wizard' && call.query.search,
      ).length;
    await search.pressSequentially('hel', { delay: 50 });
    await page.getByRole('button', { name: /Helena Costa/ }).waitFor();
    await page.waitForTimeout(400);
    expect(await searches()).toBe(1);
    await search.fill('zz');
    await page.getByText('No contacts for “zz”.').waitFor();
    await search.fill('');
    await page.getByRole('button', { name: /Rafael Nogueira/ }).waitFor();

    await page.getByRole('button', { name: /Helena Costa/ }).click();
    await page.getByRole('heading', { name: 'Pick a workspace' }).waitFor();
    await page.getByRole('button', { name: /billing-api/ }).click();
    await page.getByRole('heading', { name: 'Pick the agents' }).waitFor();
    expect(await page.getByRole('button', { name: /Codex/ }).isDisabled()).toBe(true);
    await page.getByRole('button', { name: /Claude Code/ }).click();
    await page.getByRole('heading', { name: 'Review', exact: true }).waitFor();
    await page.getByText('Helena Costa · WhatsApp').waitFor();
    await shoot(page, 'flow-attach-review');
    await page.getByRole('button', { name: 'Attach thread' }).click();
    await page.waitForURL(/\/threads\/[\w-]{36}\/$/);
    await page.getByRole('heading', { name: 'Helena Costa' }).waitFor();
    const sent = (await requests()).find(
      (call) => call.method === 'POST' && call.path === '/v1/threads',
    );
    expect(sent?.body).toMatchObject({
      contactRef: { displayName: 'Helena Costa', kind: 'USER' },
      providers: ['CLAUDE_CODE'],
    });
    await page.context().close();
  });

  it('keeps the last list and the search field when a search fails, and shows its toast', async () => {
    await control('reset', { data: 'demo' });
    const page = await openPage(browser, '/attach/');
    await page.getByRole('button', { name: /Rafael Nogueira/ }).waitFor();
    await refuseTheNextSearch();
    const search = page.getByRole('textbox', { name: 'Search contacts and groups' });
    await search.fill('hel');
    await page.getByText('Too many attempts. Please wait a moment and try again.').waitFor();
    expect(
      (await requests()).filter((call) => call.query.search === 'hel').map((call) => call.path),
    ).toEqual(Array(3).fill('/v1/ui/attach-thread-wizard'));
    await page.waitForTimeout(300);
    expect(await search.inputValue()).toBe('hel');
    expect(await page.getByRole('button', { name: /Rafael Nogueira/ }).isVisible()).toBe(true);
    expect(await page.getByRole('button', { name: 'Contact', exact: true }).isEnabled()).toBe(true);
    await shoot(page, 'flow-attach-search-failed');

    // The next search is answered, and the wizard goes on from it.
    await search.fill('hele');
    await page.getByRole('button', { name: /Rafael Nogueira/ }).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: /Helena Costa/ }).click();
    await page.getByRole('heading', { name: 'Pick a workspace' }).waitFor();
    await page.context().close();
  });

  it('names the search that found nothing when the next one fails', async () => {
    await control('reset', { data: 'demo' });
    const page = await openPage(browser, '/attach/');
    const search = page.getByRole('textbox', { name: 'Search contacts and groups' });
    await search.fill('zz');
    await page.getByText('No contacts for “zz”.').waitFor();
    await refuseTheNextSearch();
    await search.fill('zzz');
    await page.getByText('Too many attempts. Please wait a moment and try again.').waitFor();
    expect(await page.getByText('No contacts for “zz”.').isVisible()).toBe(true);
    expect(await page.getByText('No contacts for “zzz”.').count()).toBe(0);
    await page.context().close();
  });

  it('leaves a refused attach on the review step with its values', async () => {
    await control('reset', { data: 'demo' });
    await control('answer', {
      method: 'POST',
      path: '/v1/threads',
      status: 409,
      body: { code: 'THREAD_ALREADY_ATTACHED', message: 'x' },
    });
    const page = await openPage(browser, '/attach/');
    await page.getByRole('button', { name: /Rafael Nogueira/ }).click();
    await page.getByRole('button', { name: /launch-site/ }).click();
    await page.getByRole('button', { name: /Claude Code/ }).click();
    await page.getByRole('button', { name: 'Attach thread' }).click();
    await page.getByText('A thread is already attached to this contact.').waitFor();
    await page.getByText('Rafael Nogueira · WhatsApp').waitFor();
    await page.context().close();
  });

  it.each([
    [
      'the gateway is unreachable',
      'Channel gateway unavailable. Check that the service is running.',
    ],
    ['the request never gets an answer', 'Network error'],
  ])('says that its first load failed when %s, and loads on "Retry"', async (failure, reason) => {
    await control('reset', { data: 'demo' });
    const page = await openPage(browser, '/channels/');
    if (failure.startsWith('the gateway')) await refuseNextRead(WIZARD, 502, 'GATEWAY_UNAVAILABLE');
    else await page.route(`**${WIZARD}`, (route) => route.abort('connectionrefused'));
    await page.goto(`${CONSOLE_URL}/attach/`);
    await page.getByText('Failed to load your contacts and workspaces').waitFor();
    await page.getByText(reason, { exact: true }).waitFor();
    expect(await page.getByRole('status', { name: 'Loading' }).count()).toBe(0);
    expect(await page.locator('[data-sonner-toast]').count()).toBe(0);
    await shoot(
      page,
      `flow-attach-load-failed-${reason === 'Network error' ? 'network' : 'gateway'}`,
    );

    await page.unroute(`**${WIZARD}`);
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.getByRole('button', { name: /Helena Costa/ }).click();
    await page.getByRole('heading', { name: 'Pick a workspace' }).waitFor();
    await page.context().close();
  });

  it('stays where the user went when an attach is answered after they left the wizard', async () => {
    await control('reset', { data: 'demo' });
    await control('delay', { method: 'POST', path: '/v1/threads', ms: 3000, times: 1 });
    const page = await openPage(browser, '/attach/');
    await page.getByRole('button', { name: /Helena Costa/ }).click();
    await page.getByRole('button', { name: /billing-api/ }).click();
    await page.getByRole('button', { name: /Claude Code/ }).click();
    await page.getByRole('button', { name: 'Attach thread' }).click();
    await page.getByText('Attaching…').waitFor();
    await page.getByRole('link', { name: 'Close' }).click();
    await page.waitForURL(/\/dashboard\/$/);

    const attach = async () =>
      (await requests()).find((call) => call.method === 'POST' && call.path === '/v1/threads');
    expect((await attach())?.status).toBeUndefined();
    await expect.poll(async () => (await attach())?.status, { timeout: 10_000 }).toBeDefined();
    await page.waitForTimeout(400);
    expect(new URL(page.url()).pathname).toBe('/dashboard/');
    await page.context().close();
  });

  it('asks for a channel first when none is connected', async () => {
    await control('reset', { data: 'empty' });
    await gatewayControl('reset');
    const page = await openPage(browser, '/attach/');
    await page.getByText('Connect a channel first').waitFor();
    await page.getByRole('link', { name: 'Go to Channels' }).click();
    await page.waitForURL(/\/channels\/$/);
    await page.context().close();
  });
});
