// The operator console in a real browser (Debian's chromium, driven by Playwright) against
// the real service on the simulated device. Environment: KS_BINARY (the service),
// KS_DEMO_DAEMONS (camera and sync daemons), KS_SOURCE_DIR (the tree, for the fixtures),
// KS_SHOTS (folder for the screenshots of each page, at 1280x800 and at phone width).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { access, mkdir, readFile, rename, rm, writeFile } from 'node:fs/promises';
import { constants } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from '../../build.mjs';
import { kPassword, skipReason, startDevice, stopDevice } from './device.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const source = process.env.KS_SOURCE_DIR || resolve(here, '../../..');
const binary = process.env.KS_BINARY || join(source, 'build/default/src/kestal-settings');
const daemons = process.env.KS_DEMO_DAEMONS || join(source, 'build/default/src/demo-daemons');
const shots = process.env.KS_SHOTS || join(source, 'build/default/browser-shots');
const chromiumPath = process.env.KS_CHROMIUM || '/usr/bin/chromium';
const kPhone = { width: 390, height: 844 };
const kDesktop = { width: 1280, height: 800 };

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  chromium = null;
}

const why = await skipReason();
let device;
let browser;
let page;

before(async () => {
  if (why) return;
  assert.ok(chromium, 'playwright-core is not installed: run scripts/setup (npm ci in web/)');
  await access(chromiumPath, constants.X_OK).catch(() => assert.fail(`${chromiumPath} is missing: run scripts/setup (apt package chromium)`));
  await mkdir(shots, { recursive: true });
  device = await startDevice({ binary, daemons, source, buildDist: build });
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({ viewport: kDesktop, acceptDownloads: true, locale: 'en-GB' });
  page = await context.newPage();
  page.setDefaultTimeout(20000);
  page.on('pageerror', (e) => console.error(`page error: ${e.message}`));
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (device) {
    if (process.exitCode) console.error(device.serviceErr);
    await stopDevice(device);
  }
});

// One picture at 1280x800 and one at phone width, of the whole page.
async function shot(name) {
  await page.screenshot({ path: join(shots, `${name}.png`) });
  await page.setViewportSize(kPhone);
  await page.waitForTimeout(150);
  await page.screenshot({ path: join(shots, `${name}-phone.png`), fullPage: true });
  await page.setViewportSize(kDesktop);
}

async function open(route) {
  await page.goto(`${device.base}/#/${route}`);
}

const opts = { skip: why || false };

test('the operator console on the simulated device', opts, async (t) => {
  await t.test('login: wrong password refused with the service message, then logged in', async () => {
    await page.goto(device.base);
    await page.waitForSelector('#login-user');
    await shot('login');
    await page.fill('#login-user', device.user);
    await page.fill('#login-password', 'wrong password');
    await page.click('button[type=submit]');
    await page.waitForSelector('#login-notice >> text=登录失败');
    // By keyboard alone: the password field, then Enter.
    await page.focus('#login-user');
    await page.keyboard.press('Tab');
    await page.keyboard.press('ControlOrMeta+A');
    await page.keyboard.type(kPassword);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#product-name');
    assert.equal(await page.textContent('#current-user'), device.user);
  });

  await t.test('dashboard: the fixture product and a processor figure that changes', async () => {
    await page.waitForSelector('#product-name >> text=KESTAL ZIR XAVIER II');
    assert.equal(await page.textContent('#module-name'), 'AGX Xavier');
    assert.equal(await page.textContent('#serial'), 'KSZX2888A0001');
    assert.equal(await page.textContent('#image-release'), '1.2.3');
    await page.waitForSelector('#cpu-overall >> text=/\\d+\\.\\d %/');
    await page.waitForSelector('#disks tbody tr');
    await page.waitForSelector('#interfaces tbody tr >> text=lo');
    // The processor counters come from a /proc/stat of the test's own: every core's busy
    // share is set, then changed, and the page must show both figures in turn.
    const stat = join(device.root, 'proc/stat');
    const live = await readFile('/proc/stat', 'utf8');
    const cores = live.split('\n').filter((l) => /^cpu\d/.test(l)).length;
    const counters = Array.from({ length: cores }, () => ({ busy: 0, idle: 0 }));
    let shares = counters.map((_, k) => (k % 2 ? 40 : 20));
    const expected = () => `${(shares.reduce((a, b) => a + b, 0) / cores).toFixed(1)} %`;
    const write = async () => {
      counters.forEach((c, k) => {
        c.busy += shares[k] / 10;
        c.idle += 10 - shares[k] / 10;
      });
      const cpuLines = counters.map((c, k) => `cpu${k} ${c.busy} 0 0 ${c.idle} 0 0 0 0 0 0`);
      const text = live.split('\n').filter((l) => !/^cpu/.test(l));
      await writeFile(`${stat}.new`, [`cpu  ${counters.reduce((a, c) => a + c.busy, 0)} 0 0 0 0 0 0 0 0 0`, ...cpuLines, ...text].join('\n'));
      await rename(`${stat}.new`, stat);
    };
    await rm(stat);
    await write();
    const ticker = setInterval(() => write().catch(() => {}), 200);
    try {
      await page.waitForSelector(`#cpu-overall >> text="${expected()}"`);
      assert.equal(await page.textContent('#cpu-cores li:first-child .bar-value'), '20.0 %');
      shares = counters.map((_, k) => (k % 2 ? 80 : 60));
      await page.waitForSelector(`#cpu-overall >> text="${expected()}"`);
      assert.equal(await page.textContent('#cpu-cores li:first-child .bar-value'), '60.0 %');
    } finally {
      clearInterval(ticker);
    }
    await page.waitForSelector('#chart-cpu path.line[d^="M"]');
    await shot('dashboard');
  });

  await t.test('cameras: a new model saved and shown back; sync output saved', async () => {
    await open('cameras');
    await page.waitForSelector('#cam-groupA');
    assert.equal(await page.textContent('#gmsl-type'), 'GMSL-1');
    await page.selectOption('#cam-groupA', 'RQXDA-AR0231');
    await page.click('#save-cameras');
    await page.waitForSelector('#camera-notice >> text=GMSL设置成功');
    const file = await readFile(join(device.root, 'opt/kestal/config/gmsl_camera/camera.cfg'), 'utf8');
    assert.match(file, /groupA:RQXDA-AR0231/);
    await page.reload();
    await page.waitForSelector('#cam-groupA');
    assert.equal(await page.inputValue('#cam-groupA'), 'RQXDA-AR0231');
    assert.equal(await page.textContent('tr[data-unit="groupA"] td:last-child'), 'AR0231');

    await page.waitForSelector('#sync-freqa'); // the product has output A
    await page.fill('#sync-freq', '30');
    await page.click('#save-sync');
    await page.waitForSelector('#sync-notice >> text=同步设置成功');
    assert.equal(await page.inputValue('#sync-freq'), '30');
    await shot('cameras');
  });

  await t.test('updates: check, a run whose lines arrive live, then stop', async () => {
    await open('updates');
    await page.waitForSelector('#debs >> text=nvidia-l4t-core');
    await page.click('#check-updates');
    await page.waitForSelector('#check-outcome >> text=可能存在未签名仓库或者其他警告信息');
    await page.waitForSelector('#upgradable >> text=32.4.4-20201016123640');
    await page.click('#run-update');
    // Live: the installer's progress shows while the run is still going.
    await page.waitForSelector('#run-log >> text=Progress:');
    assert.equal(await page.textContent('#run-log-state'), 'running…');
    assert.equal(await page.getAttribute('#run-log .line >> nth=0', 'class'), 'line banner');
    // Another page and back: the stream stays open and its lines stay shown.
    await open('dashboard');
    await page.waitForSelector('#product-name');
    await open('updates');
    await page.waitForSelector('#run-log >> text=## 开始更新');
    assert.equal(await page.textContent('#run-log-state'), 'running…');
    await page.click('#stop-run');
    await page.waitForSelector('#run-notice >> text=停止更新');
    await page.waitForSelector('#run-log .line.error >> text=E: updating stop');
    await page.waitForSelector('#run-log .line.banner >> text=## 停止更新');
    await page.waitForSelector('#run-log-state >> text=/ended with \\d+ error/');
    await shot('updates');
  });

  await t.test('rollback: the plan is confirmed first, then the run streams to its end', async () => {
    await page.click('#history tr[data-id="1"] button.rollback');
    await page.waitForSelector('#rollback-dialog >> text=可以进行回退');
    await page.waitForSelector('#rollback-dialog tr.changed >> text=kestal-zozurizadaz');
    await page.screenshot({ path: join(shots, 'rollback-confirm.png') });
    await page.click('#rollback-dialog button:has-text("Roll back now")');
    await page.waitForSelector('#run-log-state >> text=finished', { timeout: 45000 });
    await page.waitForSelector('#run-log >> text=## 更新完成');
    const log = await readFile(join(device.root, 'var/lib/fake-apt/install.log'), 'utf8');
    assert.match(log, /kestal-zozurizadaz=1\.0\.2 .*--allow-downgrades/);

    // Reboot asks first; cancelling leaves the device alone.
    await page.click('#reboot');
    await page.waitForSelector('#reboot-dialog[open]');
    await page.click('#reboot-dialog button:has-text("Cancel")');
    await page.waitForSelector('#reboot-dialog:not([open])', { state: 'attached' });
    await access(join(device.root, 'var/lib/fake-apt/rebooted')).then(
      () => assert.fail('rebooted without confirmation'),
      () => {},
    );
    // Confirmed: the service's answer, then the page that waits for the device to return.
    await page.click('#reboot');
    await page.click('#reboot-dialog button:has-text("Reboot")');
    await page.waitForSelector('#reboot-state >> text=重启成功');
    await page.waitForSelector('#reboot-state >> text=Waiting for the device');
    await access(join(device.root, 'var/lib/fake-apt/rebooted'));
    await page.screenshot({ path: join(shots, 'reboot-wait.png') });
  });

  await t.test('terminal: echo hello over SSH to this machine', async () => {
    await open('terminal');
    await page.fill('#term-port', String(device.sshPort));
    await page.fill('#term-user', device.user);
    await page.fill('#term-password', kPassword);
    await page.click('#term-connect');
    await page.waitForSelector('#term-state >> text=Connected');
    await page.waitForSelector('#terminal .xterm-rows');
    // The shell's prompt first, so that what is typed is the shell's input, not early echo.
    await page.waitForFunction(() =>
      [...document.querySelectorAll('#terminal .xterm-rows > div')].some((row) => row.textContent.trim().endsWith('$')),
    );
    await page.click('#terminal');
    await page.keyboard.type('echo hello\n');
    await page.waitForFunction(() =>
      [...document.querySelectorAll('#terminal .xterm-rows > div')].some((row) => row.textContent.trim() === 'hello'),
    );
    await shot('terminal');
    await page.click('#term-disconnect');
    await page.waitForSelector('#term-state >> text=Not connected');
  });

  await t.test('cloud: binding through the test cloud and the bound state', async () => {
    await open('cloud');
    await page.waitForSelector('#cloud-sn >> text=KSZX2888A0001');
    await page.fill('#bind-user', 'operator');
    await page.fill('#bind-token', 'tok-0123456789abcdef');
    await page.click('#bind');
    await page.waitForSelector('#bind-notice >> text=绑定成功');
    await page.waitForSelector('#bind-state >> text=operator');
    const sent = device.cloud.requests.at(-1);
    assert.equal(sent.url, '/api/jet/bind');
    assert.match(sent.body, /KSZX2888A0001/);
    assert.doesNotMatch(await page.textContent('#bind-state'), /0123456789abcdef/);
    await shot('cloud');
  });

  await t.test('docker: a registry added and listed', async () => {
    await open('docker');
    await page.waitForSelector('#registries');
    await page.fill('#registry-url', 'http://registry.test:5000');
    await page.click('#add-registry');
    await page.waitForSelector('#registry-notice >> text=设置docker配置成功');
    await page.waitForSelector('#registries >> text=http://registry.test:5000');
    await shot('docker');
  });

  await t.test('logs: an archive exported, downloaded and opened', async () => {
    await open('logs');
    await page.click('#export-logs');
    await page.waitForSelector('#export-notice >> text=日志导出成功');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download-logs')]);
    const file = join(device.work, 'downloaded.zip');
    await download.saveAs(file);
    const names = execFileSync('unzip', ['-Z1', file]).toString().split('\n');
    assert.ok(names.includes('/apt/history.log'), names.join(', '));
    await shot('logs');
  });

  await t.test('logout returns to the login page and guards the other pages', async () => {
    await page.click('#logout');
    await page.waitForSelector('#login-notice >> text=You have logged out.');
    // the remembered user name is filled in
    await page.waitForFunction((u) => document.querySelector('#login-user').value === u, device.user);
    // the login page is already shown when the hash changes; the guard then moves the
    // address back to the login page
    await open('updates');
    await page.waitForURL(/#\/login$/);
    await page.waitForSelector('#login-user');
  });

  await t.test('an answer 401 on any page leads to the login page', async () => {
    await page.fill('#login-password', kPassword);
    await page.click('button[type=submit]');
    await page.waitForSelector('#product-name');
    await page.context().clearCookies();
    await open('docker');
    await page.waitForSelector('#login-notice >> text=Your session has ended');
  });

  await t.test('the service reported no sanitizer finding (asan build)', () => {
    assert.doesNotMatch(device.serviceErr, /AddressSanitizer|LeakSanitizer|runtime error:/);
  });
});
