// The real gateway and the sandbox's messaging service, for the browser tests that run against
// them when they are built (./dev test hands over their folder in OSTREL_BIN_DIR).

import { spawn, type ChildProcess } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export const bin = process.env.OSTREL_BIN_DIR ?? '';
export const built = ['ostrel-gateway', 'ostrel-sandbox'].every((name) =>
  existsSync(join(bin, name)),
);
export async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as { port: number };
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function stop(
  child: ChildProcess | undefined,
  signal: NodeJS.Signals = 'SIGTERM',
): Promise<unknown> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill(signal);
  return exited;
}

/** The sandbox on `port`, and the settings it prints that point a gateway at it. */
export async function startSandbox(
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

/**
 * A sandbox and, linked with it, a copy of the gateway (the shell's sweep ends any gateway run
 * from its own folder) with a data folder of its own; `close` stops both and removes the folder.
 */
export async function startRealGateway(): Promise<{ url: string; close: () => Promise<void> }> {
  const home = mkdtempSync(join(tmpdir(), 'ostrel-real-gateway-'));
  const sandbox = await startSandbox(await freePort());
  const program = join(home, 'ostrel-gateway');
  copyFileSync(join(bin, 'ostrel-gateway'), program);
  mkdirSync(join(home, 'data'));
  const port = await freePort();
  const env = { ...process.env, ...sandbox.env, CHANNEL_PORT: String(port) };
  const gateway = spawn(program, [], {
    cwd: home,
    env: { ...env, OSTREL_DATA_DIR: join(home, 'data') },
    stdio: 'ignore',
  });
  const url = `http://127.0.0.1:${port}`;
  const close = async () => {
    await stop(gateway);
    await stop(sandbox.child);
    rmSync(home, { recursive: true, force: true });
  };
  const healthy = () =>
    fetch(`${url}/api/health`).then(
      (answer) => answer.ok,
      () => false,
    );
  const deadline = Date.now() + 20_000;
  while (!(await healthy())) {
    if (Date.now() > deadline || gateway.exitCode !== null) {
      await close();
      throw new Error('the gateway did not come up');
    }
    await sleep(100);
  }
  return { url, close };
}
