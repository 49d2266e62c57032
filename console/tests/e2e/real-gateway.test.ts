// The pairing dialog against the real gateway, with its own pairing timing (a first code for 60 s,
// then a new one every 20 s, six in all), linked with the sandbox's messaging service, behind the
// stand-in daemon, whose path to the gateway can refuse for a while, as can the gateway's own path
// to the service. Runs when the gateway and the sandbox are built (./dev test hands over their
// folder).

import { spawn, type ChildProcess } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createConnection, createServer, type Server, type Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Readable } from 'node:stream';

import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it, onTestFinished } from 'vitest';

import {
  control,
  emit,
  launch,
  opened,
  openPage,
  readCode,
  requests,
  setHidden,
  shoot,
} from './browser';
import { bin, built, freePort, sleep, startSandbox, stop } from './real-services';
import { GATEWAY_PORT } from './setup';

const GONE = 'Channel gateway unavailable. Check that the service is running.';
const QR_EVENT = 'integration.channel_special_platform_event.received';
// The first code lasts 60 s; one more second for the outbox to hand its event on.
const NEXT_CODE_MS = 65_000;
// Six codes: 60 s, then five of 20 s.
const PAIRING_MS = 160_000;

/**
 * The daemon's way to the gateway: a TCP relay that can refuse for a while, as a gateway whose
 * port is closed does: its connections are cut and new ones refused, and it comes back after.
 */
async function startPath(target: number): Promise<{
  url: string;
  refuse: (ms: number) => Promise<void>;
  close: () => Promise<void>;
}> {
  const port = await freePort();
  const sockets = new Set<Socket>();
  let server: Server | undefined;
  const track = (socket: Socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => socket.destroy());
  };
  const listen = () =>
    new Promise<void>((resolve) => {
      server = createServer((client) => {
        const upstream = createConnection(target, '127.0.0.1');
        track(client);
        track(upstream);
        client.on('close', () => upstream.destroy());
        upstream.on('close', () => client.destroy());
        client.pipe(upstream).pipe(client);
      });
      server.listen(port, '127.0.0.1', resolve);
    });
  const shut = () =>
    new Promise<void>((resolve) => {
      for (const socket of sockets) socket.destroy();
      if (server) server.close(() => resolve());
      else resolve();
      server = undefined;
    });
  await listen();
  return {
    url: `http://127.0.0.1:${port}`,
    refuse: async (ms) => {
      await shut();
      await sleep(ms);
      await listen();
    },
    close: shut,
  };
}

/** The code the gateway shows now: the last that its own event stream told, read beside the daemon. */
function followCodes(gatewayUrl: string): { latest: () => string | undefined; close: () => void } {
  const closing = new AbortController();
  let latest: string | undefined;
  void (async () => {
    while (!closing.signal.aborted) {
      try {
        const answer = await fetch(`${gatewayUrl}/api/events`, { signal: closing.signal });
        const input = Readable.fromWeb(answer.body as never).on('error', () => {});
        for await (const line of createInterface({ input })) {
          if (!line.startsWith('data:')) continue;
          const event = JSON.parse(line.slice('data:'.length)) as {
            name?: string;
            payload?: { eventType?: string; payload?: { code?: string } };
          };
          if (event.name === QR_EVENT && event.payload?.eventType === 'qr_code_updated') {
            latest = event.payload.payload?.code;
          }
        }
      } catch {
        // The gateway is stopped or restarting: read again once it is back.
      }
      await sleep(100);
    }
  })();
  return { latest: () => latest, close: () => closing.abort() };
}

let browser: Browser;
let sandbox: ChildProcess | undefined;
let gateway: ChildProcess | undefined;
let startGateway: () => Promise<void>;
let path: Awaited<ReturnType<typeof startPath>> | undefined;
let servicePath: Awaited<ReturnType<typeof startPath>> | undefined;
let codes: ReturnType<typeof followCodes> | undefined;
let sandboxUrl = '';
let gatewayUrl = '';
const home = mkdtempSync(join(tmpdir(), 'ostrel-console-gateway-'));

beforeAll(async () => {
  if (!built) return;
  browser = await launch();
  const sandboxPort = await freePort();
  const started = await startSandbox(sandboxPort);
  sandbox = started.child;
  sandboxUrl = `http://127.0.0.1:${sandboxPort}`;

  // A copy of the gateway, as the shell's sweep ends any gateway run from its own folder.
  const program = join(home, 'ostrel-gateway');
  copyFileSync(join(bin, 'ostrel-gateway'), program);
  mkdirSync(join(home, 'data'));
  const port = await freePort();
  gatewayUrl = `http://127.0.0.1:${port}`;
  // The gateway reaches the service through a path of its own, which can be cut.
  const service = new URL(started.env.TAMSEL_SERVICE_URL ?? '');
  servicePath = await startPath(Number(service.port));
  service.port = new URL(servicePath.url).port;
  const env = {
    ...process.env,
    ...started.env,
    TAMSEL_SERVICE_URL: service.toString(),
    CHANNEL_PORT: String(port),
    OSTREL_DATA_DIR: join(home, 'data'),
  };
  startGateway = async () => {
    gateway = spawn(program, [], { cwd: home, env, stdio: 'ignore' });
    for (let attempt = 0; attempt < 200; attempt++) {
      if (
        await fetch(`${gatewayUrl}/api/health`).then(
          (answer) => answer.ok,
          () => false,
        )
      )
        return;
      await sleep(100);
    }
    throw new Error('the gateway did not come up');
  };
  await startGateway();
  path = await startPath(port);
  codes = followCodes(gatewayUrl);
  await control('reset', { data: 'empty', gatewayUrl: path.url });
}, 60_000);

afterAll(async () => {
  codes?.close();
  await path?.close();
  await servicePath?.close();
  await browser?.close();
  await stop(gateway);
  await stop(sandbox);
  rmSync(home, { recursive: true, force: true });
  if (built)
    await control('reset', { data: 'demo', gatewayUrl: `http://127.0.0.1:${GATEWAY_PORT}` });
});

/** The gateway's current code, once it has told one other than `previous`. */
async function codeAfter(previous: string | undefined, timeout = NEXT_CODE_MS): Promise<string> {
  await expect.poll(() => codes?.latest(), { timeout, interval: 200 }).not.toBe(previous);
  const code = codes?.latest();
  if (!code) throw new Error('the gateway told no code');
  return code;
}

/** Waits until the page's code, read as a phone would, is `code`. */
const showsCode = (page: Page, name: string, code: string) =>
  expect.poll(() => readCode(page, name), { timeout: 5000 }).toBe(code);

const channelOf = async () =>
  (await requests())
    .find((call) => call.path.endsWith('/connect'))
    ?.path.split('/')
    .at(-2);

/** How often the page has asked the gateway to connect the channel. */
const connects = async () =>
  (await requests()).filter((call) => call.path.endsWith('/connect')).length;

/** The channel's status as the gateway itself answers it. */
async function gatewayStatus(): Promise<string | undefined> {
  const id = await channelOf();
  const answer = await fetch(`${gatewayUrl}/api/channel/channels/${id}`).catch(() => undefined);
  if (!answer?.ok) return undefined;
  return ((await answer.json()) as { status?: string }).status;
}

/** Logs the channel out on the gateway, as the phone's owner would, so that it pairs anew. */
async function unlink(): Promise<void> {
  const id = await channelOf();
  if (!id) return;
  await fetch(`${gatewayUrl}/api/channel/channels/${id}/logout`, { method: 'DELETE' });
}

async function scan(code: string): Promise<void> {
  const answer = await fetch(`${sandboxUrl}/scan`, {
    method: 'POST',
    body: JSON.stringify({ code }),
  });
  expect(answer.ok).toBe(true);
}

/** The channels page with the dialog opened from the header, showing the gateway's current code. */
async function pair(name: string): Promise<{ page: Page; code: string }> {
  const page = await openPage(browser, '/channels/');
  await page.getByRole('button', { name: 'Connect channel' }).click();
  await page.getByTestId('pairing-qr').waitFor();
  await opened(page);
  // The gateway tells the code of a new pairing a moment after it answers the connect with it.
  let code = '';
  await expect
    .poll(async () => (code = await readCode(page, name)) === codes?.latest(), { timeout: 10_000 })
    .toBe(true);
  return { page, code };
}

describe.skipIf(!built)('pairing with the real gateway', () => {
  it('follows the current code after a reopen from the header and from the row and after a Retry, and links', async () => {
    await unlink();
    const paired = await pair('real-gateway-code');
    const { page } = paired;
    let { code } = paired;
    const dialog = page.getByRole('dialog');
    const qr = page.getByTestId('pairing-qr');
    await page.getByText('Waiting for you to scan the code…').waitFor();

    for (const opener of [
      page.getByRole('button', { name: 'Connect channel' }),
      page.locator('main').getByRole('button', { name: /^WhatsApp/ }),
    ]) {
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await opener.click();
      await qr.waitFor();
      await showsCode(page, 'real-gateway-reopened', code);
      // Past the gateway's next code, the dialog shows that one.
      code = await codeAfter(code);
      await showsCode(page, 'real-gateway-reopened-next', code);
    }

    // The path to the gateway refuses for 20 s: the attempt fails; once it is back, the dialog
    // joins the pairing that ran on meanwhile by itself, and shows its current code.
    const refusal = path?.refuse(20_000);
    await dialog.getByText(GONE, { exact: true }).waitFor({ timeout: 20_000 });
    await refusal;
    const backAt = Date.now();
    await qr.waitFor({ timeout: 5000 });
    code = codes?.latest() ?? '';
    await showsCode(page, 'real-gateway-back-by-itself', code);
    console.log(`path back after 20 s: the code again after ${Date.now() - backAt} ms`);
    expect(Date.now() - backAt).toBeLessThan(5000);
    code = await codeAfter(code, 25_000);
    await showsCode(page, 'real-gateway-back-next', code);

    await scan(code);
    await page.getByText('WhatsApp connected').waitFor({ timeout: 20_000 });
    await page.context().close();
  }, 180_000);

  it('keeps the code while the path refuses for a moment, fails when it refuses for long, and shows the link made meanwhile', async () => {
    await unlink();
    const { page, code } = await pair('real-gateway-refusals');
    const dialog = page.getByRole('dialog');
    const qr = page.getByTestId('pairing-qr');
    const status = `/v1/external/channel/channel/channels/${await channelOf()}`;
    const refusedReads = async () =>
      (await requests()).filter((call) => call.path === status && call.status === 502).length;

    for (const ms of [1000, 3000]) {
      // Until a status read met the refusal: a read is made every 2 s.
      for (let tries = 0; tries < 5; tries++) {
        const before = await refusedReads();
        await path?.refuse(ms);
        await sleep(500);
        if ((await refusedReads()) > before) break;
      }
      await sleep(3000);
      expect(await qr.isVisible()).toBe(true);
      expect(await dialog.getByText(GONE).count()).toBe(0);
      await showsCode(page, `real-gateway-refused-${ms}`, code);
    }

    const refusedAt = Date.now();
    const refusal = path?.refuse(20_000);
    await dialog.getByText(GONE, { exact: true }).waitFor({ timeout: 20_000 });
    console.log(`path refusing: the failed view after ${Date.now() - refusedAt} ms`);
    await shoot(page, 'real-gateway-failed');
    // The phone scans the code that was on screen, which the gateway still pairs with.
    await scan(codes?.latest() ?? code);
    await refusal;
    const backAt = Date.now();
    await dialog.getByText('WhatsApp connected').waitFor({ timeout: 5000 });
    await page.locator('main').getByText('Connected', { exact: true }).waitFor({ timeout: 5000 });
    console.log(`path back: connected in the dialog and the list after ${Date.now() - backAt} ms`);
    await shoot(page, 'real-gateway-connected-after-failure');
    await dialog.getByRole('button', { name: 'Close', exact: true }).first().click();
    await dialog.waitFor({ state: 'detached' });
    await shoot(page, 'real-gateway-list-connected');
    await page.context().close();
  }, 120_000);

  // A stop may store the pairing's end before the gateway exits; a kill leaves the row as it was.
  it('says that the gateway ended the pairing when it restarts under a code on screen, and sends no connect', async () => {
    for (const [round, signal] of [
      [1, 'SIGTERM'],
      [2, 'SIGKILL'],
      [3, 'SIGKILL'],
      [4, 'SIGKILL'],
    ] as const) {
      await unlink();
      const { page } = await pair(`real-gateway-before-restart-${round}`);
      const dialog = page.getByRole('dialog');
      const status = `/v1/external/channel/channel/channels/${await channelOf()}`;
      const refusedReads = async () =>
        (await requests()).filter((call) => call.path === status && call.status === 502).length;
      const before = await connects();
      const refusedBefore = await refusedReads();
      await stop(gateway, signal);
      // A status read fails while the gateway is away.
      await expect.poll(refusedReads, { timeout: 10_000 }).toBeGreaterThan(refusedBefore);
      await startGateway();
      await dialog.getByText('Pairing ended').waitFor({ timeout: 20_000 });
      expect(await dialog.getByText(/Pairing codes expire/).count()).toBe(0);
      expect(await dialog.getByText(/Once it's running/).count()).toBe(0);
      // The dialog follows what the gateway says, and starts nothing: no pairing runs.
      for (let check = 0; check < 4; check++) {
        expect(await gatewayStatus()).toBe('DISCONNECTED');
        await sleep(1000);
      }
      expect(await connects()).toBe(before);
      await shoot(page, `real-gateway-ended-${round}`);
      await page.context().close();
    }
  }, 150_000);

  it('takes the code off once its status cannot be read for a while, says the pairing ended once the gateway is back, and links on a new code', async () => {
    await unlink();
    const { page } = await pair('real-gateway-before-stop');
    const dialog = page.getByRole('dialog');
    const qr = page.getByTestId('pairing-qr');

    await stop(gateway);
    const stoppedAt = Date.now();
    await dialog.getByText(GONE, { exact: true }).waitFor({ timeout: 30_000 });
    console.log(`gateway stopped: the failed view after ${Date.now() - stoppedAt} ms`);
    expect(await qr.count()).toBe(0);
    await shoot(page, 'real-gateway-gone');

    // The shell reports the gateway down: the dialog says so, with the shell's restart.
    await emit(page, 'supervision-changed', { state: { kind: 'down', sidecar: 'gateway' } });
    await dialog.getByText('Channel offline').waitFor();
    expect(await dialog.getByRole('button', { name: 'Retry' }).count()).toBe(0);
    await shoot(page, 'real-gateway-down');
    await emit(page, 'supervision-changed', { state: { kind: 'healthy' } });

    // While the gateway stays away, a new attempt fails too, and shows no code.
    const before = await connects();
    await dialog.getByRole('button', { name: 'Retry' }).click();
    await expect.poll(connects).toBe(before + 1);
    await dialog.getByText(GONE, { exact: true }).waitFor();
    expect(await qr.count()).toBe(0);

    // Started again, the gateway says the channel is not connected: the failed view gives way
    // to the pairing's end, and a new code comes only when asked for.
    const connected = await connects();
    await startGateway();
    await dialog.getByText('Pairing ended').waitFor({ timeout: 5000 });
    expect(await dialog.getByText(GONE).count()).toBe(0);
    expect(await connects()).toBe(connected);
    const previous = codes?.latest();
    await dialog.getByRole('button', { name: 'Generate a new code' }).click();
    await qr.waitFor();
    const code = await codeAfter(previous, 10_000);
    await showsCode(page, 'real-gateway-back', code);
    await scan(code);
    await page.getByText('WhatsApp connected').waitFor({ timeout: 20_000 });
    await shoot(page, 'real-gateway-linked');
    await page.context().close();
  }, 120_000);

  it(
    'sends no connect when shown again after its pairing ended while it was hidden',
    async () => {
      await unlink();
      const { page } = await pair('real-gateway-before-hidden');
      const dialog = page.getByRole('dialog');
      const shownAt = Date.now();
      const streams = async () => ((await control('streams')) as { events: number }).events;
      const open = await streams();
      await setHidden(page, true);
      await expect.poll(streams).toBe(open - 1);
      // Shown again once the gateway's own pairing is over, within the dialog's three minutes.
      await expect
        .poll(gatewayStatus, { timeout: PAIRING_MS + 15_000, interval: 500 })
        .toBe('DISCONNECTED');
      const before = await connects();
      await setHidden(page, false);
      await dialog.getByText('Pairing ended').waitFor({ timeout: 5000 });
      console.log(
        `hidden for ${Date.now() - shownAt} ms: the pairing ended, and the dialog says so`,
      );
      await sleep(4000);
      expect(await connects()).toBe(before);
      expect(await gatewayStatus()).toBe('DISCONNECTED');
      expect(await dialog.getByText('Code expired').count()).toBe(0);
      await shoot(page, 'real-gateway-ended-while-hidden');
      await page.context().close();
    },
    PAIRING_MS + 60_000,
  );

  it('raises one notice while status reads answer 500, and shows the code again once they pass', async () => {
    await unlink();
    const { page, code } = await pair('real-gateway-before-500');
    const dialog = page.getByRole('dialog');
    const status = `/v1/external/channel/channel/channels/${await channelOf()}`;
    const body = { code: 'INTERNAL_ERROR', message: 'an unexpected error occurred' };
    await control('answer', { method: 'GET', path: status, status: 500, body });
    // Laid down last, an answer passed on to the gateway as usual stands in for the 500 from then on.
    const pass = () => control('delay', { method: 'GET', path: status, ms: 0 });
    onTestFinished(async () => void (await pass()));

    // Each notice raised is closed, as a person would; one raised again would show again.
    const toast = page.locator('[data-sonner-toast]');
    const notices: string[] = [];
    const until = Date.now() + 30_000;
    while (Date.now() < until) {
      if ((await toast.count()) > 0) {
        notices.push((await toast.first().innerText()).replace(/\s+/g, ' '));
        if (notices.length === 1) await shoot(page, 'real-gateway-500-notice');
        // The open dialog keeps the pointer from the rest of the page, the toast's button too.
        await toast.first().locator('[data-close-button]').dispatchEvent('click');
        await toast.first().waitFor({ state: 'detached' });
      }
      await sleep(100);
    }
    console.log(`status reads answering 500 for 30 s: ${notices.length} notice(s)`);
    expect(notices).toHaveLength(1);
    expect(notices[0]).toContain("Can't read the channel's status");
    expect(notices[0]).toContain('HTTP 500');
    await dialog.getByText('The gateway answered with an error (HTTP 500).').waitFor();
    await shoot(page, 'real-gateway-500-failed');

    // Reads pass again: the dialog shows the pairing's code, which still runs.
    await pass();
    const backAt = Date.now();
    await showsCode(page, 'real-gateway-500-back', codes?.latest() ?? code);
    console.log(`status reads back: the code again after ${Date.now() - backAt} ms`);
    await page.context().close();
  }, 90_000);

  it('says a linked channel is connecting again rather than that a pairing ended, and links', async () => {
    await unlink();
    const paired = await pair('real-gateway-before-link');
    await scan(paired.code);
    await paired.page.getByText('WhatsApp connected').waitFor({ timeout: 20_000 });
    await paired.page.context().close();

    // The gateway's path to the service is cut: the linked channel tries again by itself.
    const cut = servicePath?.refuse(25_000);
    await expect.poll(gatewayStatus, { timeout: 15_000 }).toBe('CONNECTING');
    const page = await openPage(browser, '/channels/');
    await page
      .locator('main')
      .getByRole('button', { name: /^WhatsApp/ })
      .click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Connecting your linked WhatsApp account…').waitFor();
    await opened(page);
    await shoot(page, 'real-gateway-reconnecting');
    // Until the path is back, and the channel links again, nothing speaks of a pairing.
    let back = false;
    void cut?.then(() => (back = true));
    const seen = new Set<string>();
    const deadline = Date.now() + 60_000;
    while (
      Date.now() < deadline &&
      !(back && (await dialog.getByText('WhatsApp connected').isVisible()))
    ) {
      for (const text of ['Pairing ended', 'Starting the WhatsApp gateway…', "Once it's running"]) {
        if ((await dialog.getByText(text).count()) > 0) seen.add(text);
      }
      if ((await page.getByTestId('pairing-qr').count()) > 0) seen.add('a code');
      await sleep(250);
    }
    await dialog.getByText('WhatsApp connected').waitFor({ timeout: 1000 });
    expect([...seen]).toEqual([]);
    await shoot(page, 'real-gateway-reconnected');
    await page.context().close();
  }, 120_000);
});
