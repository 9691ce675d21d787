import { useEffect, useState } from 'preact/hooks';
import { html } from '../lib/ui.js';
import { call, Unauthorized } from '../lib/api.js';
import { go } from '../lib/route.js';

const kPollMs = 3000;

// Waits for the device to come back after a reboot: it counts as back when it answers with
// a new boot time, or answers again after it was unreachable.
export function RebootPage() {
  const [phase, setPhase] = useState('waiting'); // waiting | down | back
  const [since, setSince] = useState(0);
  const info = JSON.parse(sessionStorage.getItem('ks.reboot') || '{}');
  useEffect(() => {
    let down = false;
    let stopped = false;
    const started = info.at || Date.now();
    const poll = async () => {
      if (stopped) return;
      setSince(Math.round((Date.now() - started) / 1000));
      try {
        const a = await call('/api/system/info?cmd=host', { timeoutMs: kPollMs });
        const boot = a.body && a.body.bootTime;
        if (down || (info.bootTime && boot && boot !== info.bootTime)) {
          setPhase('back');
          stopped = true;
          sessionStorage.removeItem('ks.reboot');
          setTimeout(() => go('dashboard'), 1500);
          return;
        }
      } catch (e) {
        if (e instanceof Unauthorized) return;
        down = true;
        setPhase('down');
      }
      setTimeout(poll, kPollMs);
    };
    poll();
    return () => {
      stopped = true;
    };
  }, []);
  return html`<section>
    <h1>Reboot</h1>
    <div class="card" role="status" aria-live="polite" id="reboot-state">
      ${info.message ? html`<p class="msg">${info.message}</p>` : null}
      ${phase === 'waiting' ? html`<p>Waiting for the device to shut down… (${since} s)</p>` : null}
      ${phase === 'down' ? html`<p>The device is restarting… (${since} s)</p>` : null}
      ${phase === 'back' ? html`<p>The device is back. Opening the dashboard…</p>` : null}
      <p><a href="#/dashboard">Back to the dashboard</a></p>
    </div>
  </section>`;
}
