import { useEffect, useState } from 'preact/hooks';
import { html, Notice } from '../lib/ui.js';
import { call, codeOf, failureText, messageOf } from '../lib/api.js';

export function DockerPage() {
  const [list, setList] = useState(null);
  const [listNote, setListNote] = useState(null);
  const [url, setUrl] = useState('');
  const [notice, setNotice] = useState(null);
  const [busy, setBusy] = useState(false);
  const load = async () => {
    try {
      const a = await call('/api/settings/docker_registries');
      if (codeOf(a) === 1) {
        setList(Array.isArray(a.body.data) ? a.body.data : a.body.data == null ? [] : [a.body.data]);
        setListNote(null);
      } else {
        setList(null);
        setListNote({ ok: false, text: messageOf(a) });
      }
    } catch (e) {
      setListNote({ ok: false, text: failureText(e) });
    }
  };
  useEffect(() => {
    load();
  }, []);
  const add = async (e) => {
    e.preventDefault();
    setBusy(true);
    setNotice(null);
    try {
      const a = await call('/api/settings/edit_docker_cfg', { method: 'POST', form: { url: url.trim() } });
      setNotice({ ok: codeOf(a) === 1, label: 'Registry', text: messageOf(a) });
      if (codeOf(a) === 1) setUrl('');
      await load();
    } catch (err) {
      setNotice({ ok: false, text: failureText(err) });
    } finally {
      setBusy(false);
    }
  };
  return html`<section>
    <h1>Docker</h1>
    <div class="stack">
      <div class="card">
        <h2>Insecure registries</h2>
        <${Notice} notice=${listNote} id="registries-notice" />
        ${list && list.length
          ? html`<ul id="registries" class="plain">${list.map((r) => html`<li><code>${typeof r === 'string' ? r : JSON.stringify(r)}</code></li>`)}</ul>`
          : list
            ? html`<p class="hint" id="registries">No insecure registries are configured.</p>`
            : null}
      </div>
      <form class="card" onSubmit=${add} aria-labelledby="reg-title">
        <h2 id="reg-title">Add a registry</h2>
        <p class="hint">Docker is restarted after the change; running containers restart with it.</p>
        <div class="fields">
          <label for="registry-url">Registry address</label>
          <input id="registry-url" required placeholder="http://registry.example:5000" value=${url} onInput=${(e) => setUrl(e.currentTarget.value)} />
        </div>
        <div class="actions"><button class="primary" type="submit" id="add-registry" disabled=${busy}>${busy ? 'Adding…' : 'Add registry'}</button></div>
        <${Notice} notice=${notice} id="registry-notice" />
      </form>
    </div>
  </section>`;
}
