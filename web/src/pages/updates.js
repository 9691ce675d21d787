import { useEffect, useState } from 'preact/hooks';
import { Confirm, html, Notice } from '../lib/ui.js';
import { call, codeOf, failureText, messageOf } from '../lib/api.js';
import { LogPanel, useRun } from '../lib/runlog.js';
import { go } from '../lib/route.js';

// What each answer code of the update check means, in the page's words.
const kCheckOutcome = {
  0: 'The check failed',
  1: 'Updates are available',
  2: 'The device is up to date',
  3: 'The package source reported errors; check its configuration',
  4: 'Updates are available; the source gave warnings (for example an unsigned repository)',
};

export function UpdatesPage() {
  const [debs, setDebs] = useState(null);
  const [debsNote, setDebsNote] = useState(null);
  const [newest, setNewest] = useState(null);
  const [switchSource, setSwitchSource] = useState(false);
  const [check, setCheck] = useState(null);
  const [checking, setChecking] = useState(false);
  const [history, setHistory] = useState(null);
  const [historyNote, setHistoryNote] = useState(null);
  const [runNote, setRunNote] = useState(null);
  const [rollback, setRollback] = useState(null); // { entry, answer }
  const [rebootAsk, setRebootAsk] = useState(false);
  const [rebootNote, setRebootNote] = useState(null);
  const [busy, setBusy] = useState(false);

  const loadDebs = async () => {
    try {
      const a = await call('/api/upgrade/debs');
      if (codeOf(a) === 1) {
        setDebs(a.body.data || []);
        setDebsNote(null);
      } else setDebsNote({ ok: false, text: messageOf(a) });
    } catch (e) {
      setDebsNote({ ok: false, text: failureText(e) });
    }
  };
  const loadHistory = async () => {
    try {
      const a = await call('/api/upgrade/historyversion');
      if (codeOf(a) === 1) {
        setHistory(a.body.data || []);
        setHistoryNote(null);
      } else setHistoryNote({ ok: false, text: messageOf(a) });
    } catch (e) {
      setHistoryNote({ ok: false, text: failureText(e) });
    }
  };
  const run = useRun(() => {
    loadDebs();
    loadHistory();
  });

  useEffect(() => {
    loadDebs();
    loadHistory();
    call('/api/upgrade/newversion')
      .then((a) => setNewest(a))
      .catch(() => {});
  }, []);

  const doCheck = async () => {
    setChecking(true);
    setCheck(null);
    try {
      const a = await call(`/api/upgrade/check${switchSource ? '?update_apt_src=true' : ''}`);
      setCheck(a);
    } catch (e) {
      setCheck({ failed: failureText(e) });
    } finally {
      setChecking(false);
    }
  };
  const stop = async () => {
    try {
      const a = await call('/api/upgrade/stop');
      setRunNote({ ok: codeOf(a) === 1, label: 'Stop', text: messageOf(a) });
    } catch (e) {
      setRunNote({ ok: false, text: failureText(e) });
    }
  };
  const askRollback = async (entry) => {
    setBusy(true);
    try {
      const a = await call('/api/upgrade/assignhistory', { method: 'POST', json: entry });
      setRollback({ entry, answer: a });
    } catch (e) {
      setRunNote({ ok: false, text: failureText(e) });
    } finally {
      setBusy(false);
    }
  };
  const reboot = async () => {
    setBusy(true);
    try {
      let bootTime = null;
      try {
        const h = await call('/api/system/info?cmd=host');
        bootTime = h.body && h.body.bootTime;
      } catch {
        // the waiting page does without it
      }
      const a = await call('/api/upgrade/reboot');
      setRebootAsk(false);
      if (codeOf(a) === 1) {
        sessionStorage.setItem('ks.reboot', JSON.stringify({ bootTime, at: Date.now(), message: messageOf(a) }));
        go('reboot');
      } else setRebootNote({ ok: false, label: 'Reboot', text: messageOf(a) });
    } catch (e) {
      setRebootAsk(false);
      setRebootNote({ ok: false, text: failureText(e) });
    } finally {
      setBusy(false);
    }
  };

  const checkCode = check && !check.failed ? codeOf(check) : null;
  const upgradable = check && check.body && Array.isArray(check.body.data) ? check.body.data : [];
  const running = run.state === 'running';
  const rbCode = rollback ? codeOf(rollback.answer) : null;
  const rbPlan = rollback && rollback.answer.body && Array.isArray(rollback.answer.body.data) ? rollback.answer.body.data : [];

  return html`<section>
    <h1>Updates</h1>
    <div class="stack">
      <div class="card">
        <h2>Check for updates</h2>
        ${newest
          ? html`<p id="newest-release">Platform release: <span class="msg">${messageOf(newest)}</span>
              ${codeOf(newest) === 1 ? html` <strong>${newest.body.data}</strong>` : null}</p>`
          : null}
        <label class="inline"><input type="checkbox" id="switch-source" checked=${switchSource}
          onChange=${(e) => setSwitchSource(e.currentTarget.checked)} /> Move to the newest platform release while checking</label>
        <div class="actions">
          <button type="button" class="primary" id="check-updates" disabled=${checking || running} onClick=${doCheck}>
            ${checking ? 'Checking…' : 'Check for updates'}</button>
          <button type="button" id="run-update" disabled=${running || checking} onClick=${() => run.start('/api/upgrade/update', 'Update')}>Install updates</button>
          <button type="button" id="stop-run" disabled=${!running} onClick=${stop}>Stop</button>
        </div>
        ${check
          ? html`<div id="check-outcome" class=${`notice ${checkCode === 1 || checkCode === 2 || checkCode === 4 ? 'ok' : 'bad'}`} role="status">
              <strong>${check.failed ? 'The device cannot be reached' : kCheckOutcome[checkCode] || `Answer ${checkCode}`}</strong>
              ${check.failed ? null : html`<div class="msg">${messageOf(check)}</div>`}
            </div>`
          : null}
        ${upgradable.length
          ? html`<table id="upgradable">
              <thead><tr><th>Package</th><th>Installed</th><th>New</th></tr></thead>
              <tbody>${upgradable.map((d) => html`<tr><td>${d.name}</td><td>${d.version}</td><td>${d.new_version}</td></tr>`)}</tbody>
            </table>`
          : null}
        <${Notice} notice=${runNote} id="run-notice" />
        <${LogPanel} run=${run} id="run-log" />
      </div>
      <div class="card">
        <h2>Installed platform packages</h2>
        <${Notice} notice=${debsNote} />
        <table id="debs">
          <thead><tr><th>Package</th><th>Version</th></tr></thead>
          <tbody>${(debs || []).map((d) => html`<tr><td>${d.name}</td><td>${d.version}</td></tr>`)}</tbody>
        </table>
      </div>
      <div class="card">
        <h2>Version history</h2>
        <${Notice} notice=${historyNote} />
        <table id="history">
          <thead><tr><th>#</th><th>Time</th><th>Release</th><th>Packages</th><th></th></tr></thead>
          <tbody>
            ${(history || []).map(
              (h) => html`<tr data-id=${h.id}>
                <td>${h.id}</td><td>${h.time}</td><td>${h.jetpack || '–'}</td>
                <td><details><summary>${(h.aptdebs || []).filter((d) => d.name).length} packages</summary>
                  <ul class="plain">${(h.aptdebs || []).filter((d) => d.name).map((d) => html`<li>${d.name} ${d.version}</li>`)}</ul></details></td>
                <td><button type="button" class="rollback" disabled=${busy || running}
                  onClick=${() => askRollback(h)}>Roll back…</button></td>
              </tr>`,
            )}
          </tbody>
        </table>
      </div>
      <div class="card">
        <h2>Restart</h2>
        <p class="hint">Restarts the device; the console waits for it to come back.</p>
        <div class="actions"><button type="button" class="danger" id="reboot" disabled=${busy} onClick=${() => setRebootAsk(true)}>Reboot device…</button></div>
        <${Notice} notice=${rebootNote} id="reboot-notice" />
      </div>
    </div>
    <${Confirm} id="rollback-dialog" open=${!!rollback} title=${rollback ? `Roll back to version ${rollback.entry.id}?` : ''}
      confirmLabel=${rbCode === 1 ? 'Roll back now' : null} busy=${running}
      onCancel=${() => setRollback(null)}
      onConfirm=${() => {
        const id = rollback.entry.id;
        setRollback(null);
        run.start('/api/upgrade/back', `Rollback to version ${id}`);
      }}>
      ${rollback
        ? html`<p class=${`notice ${rbCode === 1 ? '' : rbCode === 2 ? 'ok' : 'bad'}`}><span class="msg">${messageOf(rollback.answer)}</span></p>
            ${rbPlan.length
              ? html`<table><thead><tr><th>Package</th><th>Installed</th><th>After rollback</th></tr></thead>
                  <tbody>${rbPlan.map((d) => html`<tr class=${d.version !== d.new_version ? 'changed' : ''}><td>${d.name}</td><td>${d.version}</td><td>${d.new_version}</td></tr>`)}</tbody></table>`
              : null}
            ${rbCode === 1 ? html`<p>Packages are installed at these versions, downgrades included, and the package source moves to release <strong>${rollback.entry.jetpack || '(unchanged)'}</strong>.</p>` : null}`
        : null}
    <//>
    <${Confirm} id="reboot-dialog" open=${rebootAsk} title="Reboot the device?" confirmLabel="Reboot" busy=${busy}
      onCancel=${() => setRebootAsk(false)} onConfirm=${reboot}>
      <p>Running work on the device stops, and the console is unavailable until it has restarted.</p>
    <//>
  </section>`;
}
