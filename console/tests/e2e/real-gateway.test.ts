// The pairing dialog against the real gateway, linked with the sandbox's messaging service,
// behind the stand-in daemon: the gateway stops under a code on screen and starts again. Runs when
// the gateway and the sandbox are built (./dev test hands over their folder).

import { spawn, type ChildProcess } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { control, launch, opened, openPage, readCode, requests, shoot } from './browser';
import { GATEWAY_PORT } from './setup';

const bin = process.env.OSTREL_BIN_DIR ?? '';
const built = ['ostrel-gateway', 'ostrel-sandbox'].every((name) => existsSync(join(bin, name)));
const GONE = 'Channel gateway unavailable. Check that the service is running.';

async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as { port: number };
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function stop(child: ChildProcess | undefined): Promise<unknown> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  return exited;
}

/** The sandbox on `port`, and the settings it prints that point a gateway at it. */
async function startSandbox(
  port: number,
): Promise<{ child: ChildProcess; env: NodeJS.ProcessEnv }> {
  const child = spawn(join(bin, 'ostrel-sandbox'), ['--port', String(port)], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const env: NodeJS.ProcessEnv = {};
  for await (const line of createInterface({ input: child.stdout })) {
    if (line === '') break;
    const split = line.indexOf('=');
    env[line.slice(0, split)] = line.slice(split + 1);
  }
  if (!env.TAMSEL_SERVICE_URL) throw new Error('the sandbox printed no settings');
  return { child, env };
}

let browser: Browser;
let sandbox: ChildProcess | undefined;
let gateway: ChildProcess | undefined;
let startGateway: () => Promise<void>;
let sandboxUrl = '';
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
  const gatewayUrl = `http://127.0.0.1:${port}`;
  const env = {
    ...process.env,
    ...started.env,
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
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    throw new Error('the gateway did not come up');
  };
  await startGateway();
  await control('reset', { data: 'empty', gatewayUrl });
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await stop(gateway);
  await stop(sandbox);
  rmSync(home, { recursive: true, force: true });
  if (built)
    await control('reset', { data: 'demo', gatewayUrl: `http://127.0.0.1:${GATEWAY_PORT}` });
});

/** The code that the daemon relayed last, which must be the one on the screen. */
const pairingCode = async () => ((await control('pairing')) as { code: string }).code;

describe.skipIf(!built)('pairing with the real gateway', () => {
  it('takes the code off at the first status it cannot read, and links after a Retry once the gateway is back', async () => {
    const page = await openPage(browser, '/channels/');
    await page.getByRole('button', { name: 'Connect channel' }).click();
    const dialog = page.getByRole('dialog');
    const qr = page.getByTestId('pairing-qr');
    await qr.waitFor();
    await opened(page);
    expect(await readCode(page, 'real-gateway-code')).toBe(await pairingCode());
    const channelId = (await requests())
      .find((call) => call.path.endsWith('/connect'))
      ?.path.split('/')
      .at(-2);
    const status = `/v1/external/channel/channel/channels/${channelId}`;

    await stop(gateway);
    await dialog.getByText(GONE, { exact: true }).waitFor();
    expect(await qr.count()).toBe(0);
    await shoot(page, 'real-gateway-gone');
    // One poll ended it: the first that failed, with the retries of its own request.
    const refused = (await requests()).filter(
      (call) => call.path === status && call.status === 502,
    );
    expect(refused.length).toBeGreaterThan(0);
    expect(refused.length).toBeLessThanOrEqual(3);

    // While the gateway stays away, a new attempt fails too, and shows no code.
    await dialog.getByRole('button', { name: 'Retry' }).click();
    await expect
      .poll(async () => (await requests()).filter((call) => call.path.endsWith('/connect')))
      .toHaveLength(2);
    await dialog.getByText(GONE, { exact: true }).waitFor();
    expect(await qr.count()).toBe(0);

    // Started again, the gateway first tries the channel's stored connection, which has no
    // device to log in with; once that is over, a new attempt pairs afresh.
    await startGateway();
    await expect
      .poll(
        async () =>
          ((await (await fetch(`http://localhost:3030${status}`)).json()) as { status?: string })
            .status,
        { timeout: 20_000 },
      )
      .toBe('DISCONNECTED');
    await dialog.getByRole('button', { name: 'Retry' }).click();
    await qr.waitFor();
    const code = await readCode(page, 'real-gateway-back');
    expect(code).toBe(await pairingCode());

    const scan = await fetch(`${sandboxUrl}/scan`, {
      method: 'POST',
      body: JSON.stringify({ code }),
    });
    expect(scan.ok).toBe(true);
    await page.getByText('WhatsApp connected').waitFor({ timeout: 20_000 });
    await shoot(page, 'real-gateway-linked');
    await page.context().close();
  }, 90_000);
});
