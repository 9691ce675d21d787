import { useState } from 'preact/hooks';
import { html, Notice } from '../lib/ui.js';
import { call, codeOf, failureText, messageOf } from '../lib/api.js';

export function LogsPage() {
  const [notice, setNotice] = useState(null);
  const [archive, setArchive] = useState('');
  const [busy, setBusy] = useState(false);
  const exportLogs = async () => {
    setBusy(true);
    setNotice(null);
    setArchive('');
    try {
      const a = await call('/api/log/export');
      setNotice({ ok: codeOf(a) === 1, label: 'Export', text: messageOf(a) });
      if (codeOf(a) === 1 && typeof a.body.data === 'string') setArchive(a.body.data);
    } catch (e) {
      setNotice({ ok: false, text: failureText(e) });
    } finally {
      setBusy(false);
    }
  };
  const name = archive.split('/').pop();
  return html`<section>
    <h1>Logs</h1>
    <div class="card">
      <h2>System logs</h2>
      <p class="hint">Packs the device's /var/log into one zip archive to download.</p>
      <div class="actions"><button class="primary" type="button" id="export-logs" disabled=${busy} onClick=${exportLogs}>${busy ? 'Exporting…' : 'Export logs'}</button></div>
      <${Notice} notice=${notice} id="export-notice" />
      ${archive
        ? html`<p><a class="button" id="download-logs" href=${archive.split('/').map(encodeURIComponent).join('/')} download=${name}>Download ${name}</a></p>`
        : null}
    </div>
  </section>`;
}
