// The whole shell, as a user starts it: which window shows when, retry, links from a second
// process. Run through with_display.sh, which gives it its own ports 3030 and 3032:
//
//   node app_test.mjs BIN_DIR PLAYWRIGHT_CORE_DIR
//
// BIN_DIR holds ostrel_desktop, fake_sidecar and ostrel-screenshot. Screenshots of both windows
// land in BIN_DIR/screenshots.

import assert from 'node:assert/strict';
import {execFileSync, spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {createRequire} from 'node:module';

const [bin, playwright_dir] = process.argv.slice(2).map(p => path.resolve(p));
if (!fs.existsSync(playwright_dir)) {
  console.log(`skipped: no ${playwright_dir} (npm ci in console installs it)`);
  process.exit(77);
}
const {chromium} = createRequire(import.meta.url)(playwright_dir);
const stand_in_daemon = path.resolve(path.dirname(new URL(import.meta.url).pathname),
                                     '../../testing/daemon/main.js');
const screenshots = path.join(bin, 'screenshots');
fs.mkdirSync(screenshots, {recursive: true});

const sleep = ms => new Promise(done => setTimeout(done, ms));

async function eventually(what, check, timeout_ms = 60000) {
  const start = Date.now();
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch {
      // not yet
    }
    if (Date.now() - start > timeout_ms) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A folder laid out as the shell's package: the shell, its sidecars and their folders.
function install({daemon, gateway_script}) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-app-'));
  fs.copyFileSync(path.join(bin, 'ostrel_desktop'), path.join(folder, 'ostrel_desktop'));
  fs.chmodSync(path.join(folder, 'ostrel_desktop'), 0o755);
  if (daemon) fs.symlinkSync(stand_in_daemon, path.join(folder, 'ostrel-daemon'));
  fs.copyFileSync(path.join(bin, 'fake_sidecar'), path.join(folder, 'ostrel-gateway'));
  fs.chmodSync(path.join(folder, 'ostrel-gateway'), 0o755);
  fs.writeFileSync(path.join(folder, 'ostrel-gateway.script'), gateway_script ?? '');
  fs.mkdirSync(path.join(folder, 'daemon-runtime'));
  fs.mkdirSync(path.join(folder, 'migrations'));
  return folder;
}

const running = new Set();

class App {
  constructor(folder) {
    running.add(this);
    this.folder = folder;
    this.stderr = '';
    this.process = spawn(path.join(folder, 'ostrel_desktop'), [], {
      env: {...process.env, QTWEBENGINE_REMOTE_DEBUGGING: '127.0.0.1:9222'},
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.process.stderr.on('data', chunk => { this.stderr += chunk; });
    this.exited = new Promise(done => this.process.on('exit', (code, signal) => done({code, signal})));
  }

  // The page of a window, from the engine's debugging port; found again after a restart.
  async page(file) {
    return eventually(`the page ${file}`, async () => {
      if (!this.browser || !this.browser.isConnected()) {
        this.browser = await chromium.connectOverCDP('http://127.0.0.1:9222', {noDefaults: true});
      }
      for (const context of this.browser.contexts()) {
        for (const page of context.pages()) {
          const url = page.url();
          // The console's router moves the main page to its own paths.
          const ours = url.startsWith('app://localhost/');
          if (ours && (file === 'index' ? !url.endsWith('/boot-error.html') : url.endsWith(file))) {
            return page;
          }
        }
      }
      return null;
    });
  }

  async visible(file) {
    return (await this.page(file)).evaluate(() => document.visibilityState === 'visible');
  }

  screenshot(name) {
    execFileSync(path.join(bin, 'ostrel-screenshot'), [path.join(screenshots, name)]);
  }

  async stop() {
    running.delete(this);
    await this.browser?.close().catch(() => {});
    this.process.kill('SIGTERM');
    const {code} = await this.exited;
    assert.equal(code, 0, this.stderr);
  }
}

async function daemonAnswers() {
  try {
    return (await fetch('http://127.0.0.1:3030/v1/health')).status === 200;
  } catch {
    return false;
  }
}

const scenarios = {
  async 'no window shows until both sidecars answer, then the main one'() {
    // The gateway answers 503 for a while, as one that is still opening its database.
    const ready = 'health 200 {"status":"ok","components":{"db":{"status":"up","gate":true}}}\n';
    const app = new App(install({daemon: true, gateway_script: 'health 503\n'.repeat(8) + ready}));
    assert.equal(await app.visible('index'), false);
    assert.equal(await app.visible('boot-error.html'), false);
    await eventually('the main window', () => app.visible('index'));
    assert.equal(await app.visible('boot-error.html'), false);
    const state = await (await app.page('index')).evaluate(() => window.__OSTREL__.invoke('supervision_state'));
    assert.deepEqual(state, {kind: 'healthy'});
    await sleep(1000);
    app.screenshot('main-window.png');

    // A secret outlives the process: retry starts the shell again, and the keychain still has it.
    const main = await app.page('index');
    await main.evaluate(() => window.__OSTREL__.invoke('secret_set', {key: 'ostrel.test', value: 'kept'}));
    await main.evaluate(() => {
      window.before_restart = true;
      setTimeout(() => window.__OSTREL__.invoke('retry_boot'), 0);
    });
    const secret = await eventually('the secret after the restart', async () => {
      await app.browser.close().catch(() => {});
      app.browser = undefined;
      const page = await app.page('index');
      const fresh = await page.evaluate(
          () => document.visibilityState === 'visible' && window.before_restart === undefined);
      if (!fresh) return null;
      return page.evaluate(() => window.__OSTREL__.invoke('secret_get', {key: 'ostrel.test'}));
    });
    assert.equal(secret, 'kept');
    await app.stop();
  },

  async 'without a daemon the boot-error window lists it, and retry with the daemon in place brings the main window'() {
    const folder = install({daemon: false});
    const app = new App(folder);
    await eventually('the boot-error window', () => app.visible('boot-error.html'));
    const page = await app.page('boot-error.html');
    const listed = await eventually('the failure list', async () => {
      const text = await page.evaluate(() => document.querySelector('.failure')?.innerText);
      return text && text;
    });
    assert.match(listed, /ostrel-daemon/);
    assert.match(listed, /spawn setup failed/);
    assert.equal(await app.visible('index'), false);
    app.screenshot('boot-error-window.png');

    fs.symlinkSync(stand_in_daemon, path.join(folder, 'ostrel-daemon'));
    // The click ends this process's pages, so it is not awaited.
    await page.evaluate(() => { setTimeout(() => document.getElementById('retry').click(), 0); });
    // The same process starts again: the main window of the new instance shows.
    await eventually('the main window after the retry', async () => {
      await app.browser.close().catch(() => {});
      app.browser = undefined;
      return app.visible('index');
    });
    assert.equal(app.process.exitCode, null);
    await app.stop();
  },

  async 'a link given to a second process reaches the running page and the sidecars keep running'() {
    const folder = install({daemon: true});
    const app = new App(folder);
    await eventually('the main window', () => app.visible('index'));
    const page = await app.page('index');
    await page.evaluate(() => window.__OSTREL__.deepLink.onOpenUrl(urls => {
      window.links = (window.links || []).concat(urls);
    }));
    const second = spawnSync(path.join(folder, 'ostrel_desktop'), ['ostrel://auth/callback?code=7'],
                             {timeout: 20000});
    assert.equal(second.status, 0, String(second.stderr));
    assert.deepEqual(await eventually('the link', () => page.evaluate(() => window.links)),
                     ['ostrel://auth/callback?code=7']);
    assert.ok(await daemonAnswers(), 'the daemon was taken down');
    assert.deepEqual(await page.evaluate(() => window.__OSTREL__.invoke('supervision_state')),
                     {kind: 'healthy'});
    await app.stop();
  },
};

let failed = 0;
for (const [name, run] of Object.entries(scenarios)) {
  try {
    await run();
    console.log(`ok - ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`not ok - ${name}\n${error.stack}`);
  }
  for (const app of running) await app.stop().catch(() => {});
  // The next scenario needs ports 3030, 3032 and 9222 again.
  await eventually('free ports', async () => !(await daemonAnswers()), 10000).catch(() => {});
}
process.exit(failed ? 1 : 0);
