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
const source = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const icons = path.join(source, 'desktop/icons');
const console_dist = path.join(source, 'console/dist');

// The X windows titled `title`, as xwininfo ids.
function windowsTitled(title) {
  const tree = execFileSync('xwininfo', ['-root', '-tree']).toString();
  return tree.split('\n').flatMap(line => {
    const match = /^\s*(0x[0-9a-f]+) "(.*)": /.exec(line);
    return match && match[2] === title ? [match[1]] : [];
  });
}

// Whether a window of that title is on the screen, as the X server has it: what a person sees.
function onScreen(title) {
  return windowsTitled(title).some(
      id => /Map State: IsViewable/.test(execFileSync('xwininfo', ['-id', id]).toString()));
}

// The screen grabs that `ostrel-screenshot --series` left in `folder`, each as {at, width,
// pixel(x, y)}, oldest first.
function readSeries(folder) {
  return fs.readdirSync(folder).filter(name => name.endsWith('.ppm')).sort().map(name => {
    const bytes = fs.readFileSync(path.join(folder, name));
    const [header, width, height] =
        /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(bytes.toString('latin1', 0, 32));
    const offset = header.length;
    return {
      at: name, width: Number(width), height: Number(height),
      pixel: (x, y) => {
        const i = offset + (y * Number(width) + x) * 3;
        return [bytes[i], bytes[i + 1], bytes[i + 2]];
      },
    };
  });
}

// What one grab shows of the main window at the screen's top left: its 32-pixel title bar with
// the word centred in muted text above a border line, and below it nothing but the background
// colour (the splash), something else (a screen), or white with no title bar (an empty page).
function lookOf(grab, window_width) {
  const white = ([r, g, b]) => r === 255 && g === 255 && b === 255;
  const centre = Math.floor(window_width / 2);
  let text = 0;
  for (let y = 4; y < 28; y++) {
    for (let x = centre - 40; x < centre + 40; x++) if (grab.pixel(x, y)[0] < 200) text++;
  }
  let border = false;
  for (let y = 28; y < 36; y++) {
    const [r] = grab.pixel(100, y);
    if (r > 200 && r < 245) border = true;
  }
  if (!text || !border) return 'no title bar';
  for (let y = 40; y < 790; y += 10) {
    for (let x = 0; x < window_width; x += 10) if (!white(grab.pixel(x, y))) return 'a screen';
  }
  return 'the splash';
}

// Grabs the screen from the moment something appears on it, for `ms` milliseconds.
function grabSeries(name, ms) {
  const folder = path.join(screenshots, name);
  fs.rmSync(folder, {recursive: true, force: true});
  const grabber = spawn(path.join(bin, 'ostrel-screenshot'), ['--series', folder, String(ms)],
                        {stdio: 'ignore'});
  return new Promise((done, failed) => grabber.on('exit', code => {
    if (code === 0) done(readSeries(folder)); else failed(new Error(`the grabs failed: ${code}`));
  }));
}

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

// The processes whose parent is `pid`.
function childrenOf(pid) {
  return fs.readdirSync(`/proc/${pid}/task`).flatMap(
      task => fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ')
                  .filter(Boolean).map(Number));
}

function commandOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ');
  } catch {
    return '';
  }
}

// Whether the process has ended: gone, or dead and waiting to be collected.
function ended(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] === 'Z';
  } catch {
    return true;
  }
}

// What the shell holds now: its open descriptors and its web engine's helper processes.
function holdings(pid) {
  return {
    descriptors: fs.readdirSync(`/proc/${pid}/fd`).length,
    helpers: childrenOf(pid).filter(child => commandOf(child).includes('QtWebEngineProcess')).length,
  };
}

const running = new Set();

// A session bus of its own that offers no services: no keyring answers on it, as on a desktop
// where none is installed. Returns its address and a function that ends it.
function busWithoutServices() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-bus-'));
  const config = path.join(folder, 'session.conf');
  fs.writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  const [address, pid] = execFileSync('dbus-daemon', [`--config-file=${config}`, '--fork',
                                                      '--print-address=1', '--print-pid=1'])
      .toString().trim().split('\n');
  return {address, stop: () => { process.kill(Number(pid)); fs.rmSync(folder, {recursive: true}); }};
}

class App {
  constructor(folder, env = {}) {
    running.add(this);
    this.folder = folder;
    this.stderr = '';
    this.process = spawn(path.join(folder, 'ostrel_desktop'), [], {
      env: {...process.env, QTWEBENGINE_REMOTE_DEBUGGING: '127.0.0.1:9222', ...env},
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

  // Whether the window of that page is on screen.
  async visible(file) {
    await this.page(file);
    return onScreen(file === 'index' ? 'OSTREL' : 'OSTREL — boot failed');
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
    const grabs = grabSeries('main-window-shown', 600);
    assert.equal(await app.visible('index'), false);
    assert.equal(await app.visible('boot-error.html'), false);
    await eventually('the main window', () => app.visible('index'));
    assert.equal(await app.visible('boot-error.html'), false);
    // From the first moment on screen, the window shows the page as it stands, never an empty one.
    const looks = (await grabs).map(grab => lookOf(grab, 1280));
    assert.ok(looks.length > 20, `only ${looks.length} grabs`);
    assert.deepEqual(looks.filter(look => look === 'no title bar'), []);
    const state = await (await app.page('index')).evaluate(() => window.__OSTREL__.invoke('supervision_state'));
    assert.deepEqual(state, {kind: 'healthy'});
    // The page has the core interface and those of the six facilities; the updater's refuses it.
    const facilities = await (await app.page('index')).evaluate(() => ['invoke', 'autostart', 'deepLink', 'dialog', 'notification', 'shell', 'updater'].filter(name => !window.__OSTREL__[name]));
    assert.deepEqual(facilities, []);
    assert.equal(await (await app.page('index')).evaluate(() => window.__OSTREL__.updater.check().catch(refusal => refusal)),
                 'Command plugin:updater|check not allowed by ACL');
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

  async 'while the scripts load the main window shows the title bar and the splash'() {
    const ready = 'health 200 {"status":"ok","components":{"db":{"status":"up","gate":true}}}\n';
    // The gateway holds the window back for about eight seconds, time enough to put the page in
    // place before it is shown: rewriting the page clears it for a moment.
    const app = new App(install({daemon: true, gateway_script: 'health 503\n'.repeat(16) + ready}));
    const grabs = grabSeries('main-window-scripts-held', 500);
    // Scripts that never arrive: what stays is the entry page as the console's build wrote it.
    const entry = fs.readFileSync(path.join(console_dist, 'index.html'), 'utf8');
    const main = await app.page('index');
    await main.setContent(entry.replace(/<script type="module"[^>]*><\/script>/, ''));
    assert.equal(await app.visible('index'), false, 'the window was shown before the page was put in place');
    const looks = (await grabs).map(grab => lookOf(grab, 1280));
    assert.ok(looks.length > 20, `only ${looks.length} grabs`);
    assert.deepEqual([...new Set(looks)], ['the splash']);
    await app.stop();
  },

  async 'the windows carry the mark as their icon, and so does the desktop entry'() {
    const app = new App(install({daemon: true}));
    await eventually('the main window', () => app.visible('index'));
    const [id] = windowsTitled('OSTREL').filter(
        id => /IsViewable/.test(execFileSync('xwininfo', ['-id', id]).toString()));
    const icon = execFileSync('xprop', ['-id', id, '_NET_WM_ICON']).toString();
    fs.writeFileSync(path.join(screenshots, 'main-window-icon.txt'), icon);
    assert.match(icon, /^_NET_WM_ICON\(CARDINAL\) = \s*Icon \(32 x 32\):/);
    const data = process.env.XDG_DATA_HOME;
    const entry = fs.readFileSync(path.join(data, 'applications/app.ostrel.desktop.desktop'), 'utf8');
    assert.match(entry, /^Icon=app\.ostrel\.desktop$/m);
    assert.deepEqual(fs.readFileSync(path.join(data, 'icons/hicolor/128x128/apps/app.ostrel.desktop.png')),
                     fs.readFileSync(path.join(icons, '128x128.png')));
    await app.stop();
  },

  async 'a retry starts the shell afresh in its process, and the boot error names what is missing'() {
    const folder = install({daemon: false});
    const app = new App(folder);
    // The one failure listed, as "name: reason".
    const failure = async () => {
      await eventually('the boot-error window', () => app.visible('boot-error.html'));
      const page = await app.page('boot-error.html');
      return eventually('the failure list', () => page.evaluate(() => {
        const listed = document.querySelectorAll('.failure');
        return listed.length === 1 &&
            `${listed[0].querySelector('.name').innerText}: ${listed[0].querySelector('.reason').innerText}`;
      }));
    };
    const retry = async () => {
      const page = await app.page('boot-error.html');
      // The click ends this process's pages, so it is not awaited.
      await page.evaluate(() => {
        window.retried_here = true;
        setTimeout(() => document.getElementById('retry').click(), 0);
      });
      await eventually('the restart', async () => {
        await app.browser.close().catch(() => {});
        app.browser = undefined;
        return app.page('boot-error.html').then(p => p.evaluate(() => !window.retried_here));
      });
    };
    assert.match(await failure(), /^ostrel-daemon: spawn setup failed: /);
    assert.equal(await app.visible('index'), false);
    app.screenshot('boot-error-window.png');

    // The daemon in place, but not the folder it is started in.
    fs.symlinkSync(stand_in_daemon, path.join(folder, 'ostrel-daemon'));
    const runtime = path.join(folder, 'daemon-runtime');
    fs.rmdirSync(runtime);
    await sleep(1000);  // the engine settles
    const first = holdings(app.process.pid);
    for (let i = 1; i <= 4; i++) {
      await retry();
      assert.equal(await failure(),
                   `ostrel-daemon: spawn failed: working directory ${runtime}: No such file or directory`);
      await sleep(1000);
      // Nothing of the image before is left: its engine's helpers and descriptors ended with it.
      const now = holdings(app.process.pid);
      assert.equal(now.helpers, first.helpers);
      assert.ok(now.descriptors <= first.descriptors + 4, JSON.stringify({first, now}));
    }

    fs.mkdirSync(runtime);
    await retry();
    // The same process starts again: the main window of the new instance shows.
    await eventually('the main window after the retry', () => app.visible('index'));
    assert.equal(app.process.exitCode, null);
    await app.stop();
  },

  async 'a lost display takes both sidecars down before the shell ends'() {
    // A display of its own to lose, as at a logout.
    const display = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1440x900x24', '-nolisten', 'tcp'],
                          {stdio: ['ignore', 'ignore', 'ignore', 'pipe']});
    const number = await new Promise(done => display.stdio[3].on('data', chunk => done(String(chunk).trim())));
    const folder = install({daemon: true});
    const gateway_env = path.join(folder, 'gateway.env');
    fs.writeFileSync(path.join(folder, 'ostrel-gateway.script'), `env_file ${gateway_env}\n`);
    const app = new App(folder, {DISPLAY: `:${number}`});
    const page = await app.page('index');
    await eventually('both sidecars healthy', async () =>
      (await page.evaluate(() => window.__OSTREL__.invoke('supervision_state'))).kind === 'healthy');
    await app.browser.close().catch(() => {});
    const shell = app.process.pid;
    const sidecars = childrenOf(shell).filter(child => commandOf(child).startsWith(folder));
    assert.equal(sidecars.length, 2, childrenOf(shell).map(commandOf).join('\n'));
    const helpers = childrenOf(shell).filter(child => commandOf(child).includes('QtWebEngineProcess'));

    display.kill('SIGKILL');
    const {code} = await app.exited;
    running.delete(app);
    // Ended when the shell did, not later through their own watch of it.
    assert.deepEqual(sidecars.filter(pid => !ended(pid)).map(commandOf), []);
    assert.match(app.stderr, /ostrel-shell: shutting down — SIGTERM to 2 sidecar process\(es\)/);
    assert.notEqual(code, 0);
    await eventually('the engine helpers gone', () => helpers.every(ended), 10000);
  },

  async 'without a keyring, a sign-in says why it cannot keep the token and stays on the login page'() {
    const bus = busWithoutServices();
    try {
      const folder = install({daemon: true});
      const app = new App(folder, {DBUS_SESSION_BUS_ADDRESS: bus.address});
      await eventually('the main window', () => app.visible('index'));
      const page = await app.page('index');
      await page.getByRole('button', {name: /GitHub/}).click();
      const waiting = page.getByText('Finish signing in in your browser');
      await waiting.waitFor();
      const refusal = await page.evaluate(
          () => window.__OSTREL__.invoke('secret_get', {key: 'ostrel.probe'}).catch(text => text));
      assert.match(refusal, /secrets/);

      // The account service's sign-in page hands its code to the shell through a link.
      const callback = await (await fetch('http://127.0.0.1:3030/v1/cloud/desktop-callback')).text();
      const code = /code=([\w-]+)/.exec(callback)[1];
      const second = spawnSync(path.join(folder, 'ostrel_desktop'),
                               [`ostrel://auth/callback?code=${code}`],
                               {env: {...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address},
                                timeout: 20000});
      assert.equal(second.status, 0, String(second.stderr));
      await page.getByText(refusal).waitFor({timeout: 20000});
      // The attempt is over: the page no longer asks the user to finish in the browser.
      assert.equal(await waiting.count(), 0);
      // The token it could not keep is revoked, so that no device it stands for stays live.
      const calls = await (await fetch('http://127.0.0.1:3030/_control/requests')).json();
      assert.deepEqual(calls.filter(call => call.path.startsWith('/v1/cloud/devices') ||
                                            call.path === '/v1/session/cloud-token')
                           .map(call => `${call.path} ${call.status}`),
                       ['/v1/cloud/devices/exchange 200', '/v1/cloud/devices/revoke 204']);
      assert.equal(new URL(page.url()).pathname, '/login/');
      await sleep(800);  // the toast's entrance
      app.screenshot('sign-in-without-keyring.png');
      await app.stop();
    } finally {
      bus.stop();
    }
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
