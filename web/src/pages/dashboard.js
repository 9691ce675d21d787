import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../lib/ui.js';
import { call, sysinfo, Unauthorized } from '../lib/api.js';
import { Series } from '../lib/series.js';
import { Chart } from '../lib/chart.js';
import { average, bytes, duration, percent } from '../lib/format.js';

const kFastMs = 2000; // processor, memory, temperatures, GPU
const kSlowMs = 15000; // host, disks, interfaces
const kWindowMs = 5 * 60 * 1000;
const kSamples = kWindowMs / kFastMs + 1;

// Kept for the whole visit, so that leaving the page and coming back keeps the curves.
const history = {
  cpu: new Series(kSamples),
  mem: new Series(kSamples),
  temp: new Series(kSamples),
  gpu: new Series(kSamples),
};

async function json(cmd) {
  try {
    const a = await sysinfo(cmd);
    return a.status === 200 ? a.body : null;
  } catch (e) {
    if (e instanceof Unauthorized) throw e;
    return null;
  }
}

function Row({ k, v, id }) {
  return html`<div class="row"><dt>${k}</dt><dd id=${id}>${v || '–'}</dd></div>`;
}

export function DashboardPage() {
  const [ident, setIdent] = useState(null);
  const [host, setHost] = useState(null);
  const [cpus, setCpus] = useState(null);
  const [mem, setMem] = useState(null);
  const [temp, setTemp] = useState(null);
  const [gpu, setGpu] = useState(null);
  const [disks, setDisks] = useState(null);
  const [nets, setNets] = useState(null);
  const [now, setNow] = useState(Date.now());
  const [reachable, setReachable] = useState(true);
  const alive = useRef(true);

  const fast = async () => {
    const [c, m, t, g] = await Promise.all([json('cpu_all'), json('mem'), json('temperature'), json('gpu')]);
    if (!alive.current) return;
    const at = Date.now();
    setReachable(c !== null || m !== null);
    setCpus(c);
    setMem(m);
    setTemp(t);
    setGpu(g);
    history.cpu.push(at, Array.isArray(c) ? average(c.map((x) => x.usedPercent)) : null);
    history.mem.push(at, m ? m.usedPercent : null);
    history.temp.push(at, t && typeof t.cpu === 'number' ? t.cpu : null);
    history.gpu.push(at, g ? g.usedPercent : null);
    setNow(at);
  };
  const slow = async () => {
    const [h, da, d, n] = await Promise.all([json('host'), json('disk_all'), json('disk'), json('net')]);
    if (!alive.current) return;
    setHost(h);
    // disk_all has the figures, disk the mount points: joined by device.
    const mounts = new Map((Array.isArray(d) ? d : []).map((p) => [p.device, p.mountpoint]));
    setDisks(Array.isArray(da) ? da.map((x) => ({ ...x, mountpoint: mounts.get(x.device) || '' })) : null);
    setNets(Array.isArray(n) ? n : null);
  };

  useEffect(() => {
    alive.current = true;
    const guard = (fn) => () => {
      if (document.visibilityState === 'visible') fn().catch(() => {});
    };
    Promise.all([json('product'), call('/api/system/version').catch(() => null)])
      .then(([p, v]) => {
        if (alive.current) setIdent({ product: p || {}, version: v && v.body && v.body.code === 1 ? String(v.body.data).trim() : '' });
      })
      .catch(() => {});
    guard(fast)();
    guard(slow)();
    const t1 = setInterval(guard(fast), kFastMs);
    const t2 = setInterval(guard(slow), kSlowMs);
    const onVisible = () => {
      guard(fast)();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      alive.current = false;
      clearInterval(t1);
      clearInterval(t2);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, []);

  const p = ident ? ident.product : {};
  const overall = Array.isArray(cpus) ? average(cpus.map((x) => x.usedPercent)) : null;
  return html`<section class="dashboard">
    <h1>Dashboard</h1>
    ${reachable ? null : html`<p class="notice bad" role="alert">The device does not answer; retrying.</p>`}
    <div class="grid">
      <div class="card">
        <h2>Device</h2>
        <dl>
          <${Row} k="Product" v=${p.product_name} id="product-name" />
          <${Row} k="Module" v=${p.module_name} id="module-name" />
          <${Row} k="Vendor" v=${p.vendor} />
          <${Row} k="Serial number" v=${p.product_sn} id="serial" />
          <${Row} k="Image release" v=${p.kestal_release} id="image-release" />
          <${Row} k="Service version" v=${ident ? ident.version || 'not installed as a package' : ''} id="service-version" />
        </dl>
      </div>
      <div class="card">
        <h2>Host</h2>
        <dl>
          <${Row} k="Name" v=${host && host.hostname} id="hostname" />
          <${Row} k="System" v=${host && [host.platform, host.platformVersion].filter(Boolean).join(' ')} />
          <${Row} k="Kernel" v=${host && `${host.kernelVersion} (${host.kernelArch})`} />
          <${Row} k="Up for" v=${host && duration(host.uptime)} id="uptime" />
          <${Row} k="Processes" v=${host && String(host.procs)} />
        </dl>
      </div>
      <div class="card">
        <h2>Processor</h2>
        <p class="big" id="cpu-overall" aria-live="off">${percent(overall)}</p>
        <p class="hint">${cpus && cpus[0] ? `${cpus.length} × ${cpus[0].modelName || 'core'}` : ''}</p>
        <ul class="bars" id="cpu-cores">
          ${(cpus || []).map(
            (c, i) => html`<li>
              <span class="bar-label">Core ${i}</span>
              <span class="bar" role="meter" aria-valuemin="0" aria-valuemax="100" aria-valuenow=${c.usedPercent}
                aria-label=${`Core ${i}`}><span style=${`width:${Math.min(100, c.usedPercent)}%`}></span></span>
              <span class="bar-value">${percent(c.usedPercent)}</span>
            </li>`,
          )}
        </ul>
      </div>
      <div class="card">
        <h2>Memory</h2>
        <p class="big" id="mem-used">${mem ? percent(mem.usedPercent) : '–'}</p>
        <p class="hint">${mem ? `${bytes(mem.used)} of ${bytes(mem.total)} used, ${bytes(mem.available)} available` : ''}</p>
        <h2>Temperatures</h2>
        <dl id="temperatures">
          <${Row} k="Processor" v=${temp && temp.cpu !== undefined ? `${temp.cpu} °C` : ''} />
          <${Row} k="GPU" v=${temp && temp.gpu !== undefined ? `${temp.gpu} °C` : ''} />
          <${Row} k="Auxiliary" v=${temp && temp.aux !== undefined ? `${temp.aux} °C` : ''} />
        </dl>
        <h2>GPU</h2>
        <dl id="gpu">
          <${Row} k="Name" v=${gpu && gpu.name} />
          <${Row} k="Clock" v=${gpu && `${gpu.frequency} MHz`} />
          <${Row} k="Load" v=${gpu && `${gpu.usedPercent} %`} />
        </dl>
      </div>
    </div>
    <h2>Last ${kWindowMs / 60000} minutes</h2>
    <div class="charts">
      <${Chart} id="chart-cpu" series=${history.cpu} label="Processor" unit="%" window=${kWindowMs} now=${now} />
      <${Chart} id="chart-mem" series=${history.mem} label="Memory" unit="%" window=${kWindowMs} now=${now} />
      <${Chart} id="chart-temp" series=${history.temp} label="Processor temperature" unit="°C" max=${null} window=${kWindowMs} now=${now} />
      <${Chart} id="chart-gpu" series=${history.gpu} label="GPU load" unit="%" window=${kWindowMs} now=${now} />
    </div>
    <div class="grid two">
      <div class="card">
        <h2>Disks</h2>
        <table id="disks">
          <thead><tr><th>Device</th><th>Mount</th><th>Type</th><th>Used</th><th>Size</th></tr></thead>
          <tbody>
            ${(disks || []).map(
              (d) => html`<tr>
                <td>${d.device}</td><td>${d.mountpoint}</td><td>${d.fstype}</td>
                <td>${percent(d.usedPercent)}</td><td>${bytes(d.total)}</td>
              </tr>`,
            )}
          </tbody>
        </table>
      </div>
      <div class="card">
        <h2>Network interfaces</h2>
        <table id="interfaces">
          <thead><tr><th>Name</th><th>Addresses</th><th>Hardware</th></tr></thead>
          <tbody>
            ${(nets || []).map(
              (n) => html`<tr>
                <td>${n.name}</td>
                <td>${(n.addrs || []).map((a) => html`<div>${a.addr}</div>`)}</td>
                <td>${n.hardwareaddr}</td>
              </tr>`,
            )}
          </tbody>
        </table>
      </div>
    </div>
  </section>`;
}
