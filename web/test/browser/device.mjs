// The simulated device for the browser tests: the real service binary in a scratch working
// directory with the fixture device of scripts/fixtures (fake apt, fake systemctl, demo
// daemons), a throwaway Linux account in the group sudo, the machine's own sshd on a
// loopback port for the terminal, and a TLS test cloud with a test CA. Everything it starts
// is stopped, and the account removed, by stop().
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { access, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { constants } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import { join } from 'node:path';

export const kPassword = 'Web-Console 7';

export async function freePort() {
  const srv = net.createServer();
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  const { port } = srv.address();
  srv.close();
  await once(srv, 'close');
  return port;
}

export async function waitForPort(port, child, limitMs = 20000) {
  const until = Date.now() + limitMs;
  while (Date.now() < until) {
    if (child && child.exitCode !== null) throw new Error(`process ended with status ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => {
        s.destroy();
        resolve(true);
      });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`nothing listens on port ${port} after ${limitMs} ms`);
}

function bash(script, opts = {}) {
  return execFileSync('/bin/bash', ['-c', script], { stdio: ['ignore', 'pipe', 'pipe'], ...opts }).toString();
}

// Why the device cannot be simulated here, or '' when it can.
export async function skipReason() {
  if (process.getuid() !== 0) return 'needs root (a Linux account, sshd, the service reading /etc/shadow)';
  for (const tool of ['/usr/sbin/sshd', '/usr/bin/ssh-keygen', '/usr/sbin/useradd', '/usr/bin/openssl', '/usr/bin/unshare']) {
    try {
      await access(tool, constants.X_OK);
    } catch {
      return `${tool} is missing`;
    }
  }
  return '';
}

// The test cloud: answers every binding with the code and message it is given.
async function startCloud(dir) {
  bash(`set -e; cd '${dir}'; exec >/dev/null 2>&1
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=ks-web-test-ca -keyout ca.key -out ca.pem
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr
printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out server.pem`);
  const requests = [];
  const answer = { code: 1, message: '绑定成功' };
  const server = https.createServer(
    { key: await readFile(join(dir, 'server.key')), cert: await readFile(join(dir, 'server.pem')) },
    (req, res) => {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (d) => {
        if (body.length < 65536) body += d;
      });
      req.on('end', () => {
        requests.push({ method: req.method, url: req.url, type: req.headers['content-type'] || '', body });
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(answer));
      });
    },
  );
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { server, port: server.address().port, ca: join(dir, 'ca.pem'), requests, answer };
}

async function startSshd(dir, user) {
  const port = await freePort();
  bash(`ssh-keygen -q -t ed25519 -N '' -f '${dir}/host_ed25519'; mkdir -p /run/sshd`);
  const config = join(dir, 'sshd_config');
  await writeFile(
    config,
    [
      'ListenAddress 127.0.0.1',
      `Port ${port}`,
      `HostKey ${dir}/host_ed25519`,
      `PidFile ${dir}/sshd.pid`,
      'UsePAM no',
      'PasswordAuthentication yes',
      'KbdInteractiveAuthentication no',
      'PubkeyAuthentication no',
      'PermitRootLogin no',
      `AllowUsers ${user}`,
      'StrictModes no',
      'PrintMotd no',
      'PrintLastLog no',
      'UseDNS no',
      'LogLevel ERROR',
      '',
    ].join('\n'),
  );
  const child = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', config], { stdio: ['ignore', 'ignore', 'pipe'] });
  await waitForPort(port, child, 10000);
  return { child, port };
}

export async function startDevice({ binary, daemons, source, buildDist }) {
  const work = await mkdtemp('/tmp/ks-web-');
  const device = { work, root: join(work, 'device'), children: [], user: '', stopped: false };
  try {
    // Fixture device tree, fake package tools and a recording systemctl.
    bash(`set -e; cd '${work}'; mkdir -p conf dist
for f in device camera update cloud; do source '${source}/scripts/fixtures/'$f.sh; done
make_device_identity device
make_camera_fixture device conf
make_update_fixture device fakebin
make_cloud_fixture device
printf '#!/bin/sh\\necho "$*" >> "%s/systemctl.log"\\n' '${work}' > fakebin/systemctl
chmod 0755 fakebin/systemctl
# Installer progress slow enough to watch the lines arrive, change pages and stop a run.
echo 1 > device/var/lib/fake-apt/step-delay`);
    // A version history with an older snapshot to roll back to.
    await writeFile(
      join(work, 'update.cfg'),
      '1|2024-01-10_09:00:00|r32.4.3|kestal-zozurizadaz=1.0.2 nvidia-l4t-core=32.4.3-20200625213407 nvidia-l4t-cuda=32.4.3-20200625213407 \n' +
        '2|2024-02-01_10:00:00|r32.4.4|kestal-zozurizadaz=1.0.3 nvidia-l4t-core=32.4.3-20200625213407 nvidia-l4t-cuda=32.4.3-20200625213407 libfoo-accel=2.1.0 \n',
    );
    await buildDist(join(work, 'dist'));

    device.user = `ksweb${process.pid}`;
    bash(`useradd -M -d /tmp -s /bin/bash -G sudo ${device.user} && echo '${device.user}:${kPassword}' | chpasswd -c SHA512`);

    device.cloud = await startCloud(work);
    const sshd = await startSshd(work, device.user);
    device.children.push(sshd.child);
    device.sshPort = sshd.port;

    const demo = spawn(daemons, [device.root], { stdio: 'ignore' });
    device.children.push(demo);

    device.port = await freePort();
    await writeFile(
      join(work, 'conf', 'settings.cfg'),
      [
        `ListenAddress=127.0.0.1:${device.port}`,
        `DeviceRoot=${device.root}`,
        'repositoryDomain=repo.kestal.example',
        `DefaultServerAddress=https://127.0.0.1:${device.cloud.port}`,
        'DefaultAppID=KSAPP0123456789ABC',
        'PublicBrokerHost=broker.kestal.example',
        'InternalBrokerHost=broker.internal.example',
        '',
      ].join('\n'),
    );
    // The service kills apt processes by name: it runs in a PID namespace of its own.
    const service = spawn('unshare', ['--pid', '--fork', '--mount-proc', '--kill-child', binary], {
      cwd: work,
      stdio: ['ignore', 'ignore', 'pipe'],
      env: {
        ...process.env,
        PATH: `${work}/fakebin:${process.env.PATH || '/usr/sbin:/usr/bin:/sbin:/bin'}`,
        SSL_CERT_FILE: device.cloud.ca,
        CURL_CA_BUNDLE: device.cloud.ca,
      },
    });
    device.serviceErr = '';
    service.stderr.on('data', (d) => {
      if (device.serviceErr.length < 65536) device.serviceErr += d;
    });
    device.children.push(service);
    await waitForPort(device.port, service);
    device.base = `http://127.0.0.1:${device.port}`;
    return device;
  } catch (e) {
    await stopDevice(device);
    throw e;
  }
}

export async function stopDevice(device) {
  if (device.stopped) return;
  device.stopped = true;
  for (const child of device.children.reverse()) {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await once(child, 'exit').catch(() => {});
    }
  }
  if (device.cloud) device.cloud.server.close();
  if (device.user) {
    try {
      // The terminal's login session ends once its connection is gone: a bounded wait.
      bash(`for i in $(seq 50); do userdel ${device.user} >/dev/null 2>&1 && break; id ${device.user} >/dev/null 2>&1 || break; sleep 0.2; done`);
    } catch {
      // removal is best effort; the name is unique to this run
    }
  }
  if (device.work && device.work.startsWith('/tmp/ks-web-')) await rm(device.work, { recursive: true, force: true });
}
