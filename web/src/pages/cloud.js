import { useEffect, useState } from 'preact/hooks';
import { html, Notice } from '../lib/ui.js';
import { call, codeOf, failureText, messageOf } from '../lib/api.js';

// A token is a credential: only its ends are shown.
function masked(token) {
  if (!token) return '';
  return token.length <= 8 ? '••••' : `${token.slice(0, 4)}••••${token.slice(-4)}`;
}

export function CloudPage() {
  const [device, setDevice] = useState(null);
  const [bound, setBound] = useState(null);
  const [form, setForm] = useState({ username: '', token: '' });
  const [notice, setNotice] = useState(null);
  const [busy, setBusy] = useState(false);

  const load = async () => {
    try {
      const [sn, b] = await Promise.all([call('/api/system/sn'), call('/api/jet/bindData')]);
      setDevice(codeOf(sn) === 1 ? sn.body.data : null);
      setBound(b);
    } catch (e) {
      setNotice({ ok: false, text: failureText(e) });
    }
  };
  useEffect(() => {
    load();
  }, []);

  const bind = async (e) => {
    e.preventDefault();
    setBusy(true);
    setNotice(null);
    try {
      const a = await call('/api/jet/bind', { method: 'POST', json: form });
      setNotice({ ok: codeOf(a) === 1, label: 'Binding', text: messageOf(a) || `answer ${codeOf(a)}` });
      if (codeOf(a) === 1) setForm({ ...form, token: '' });
      await load();
    } catch (err) {
      setNotice({ ok: false, text: failureText(err) });
    } finally {
      setBusy(false);
    }
  };
  const b = bound && bound.body;
  const isBound = codeOf(bound) === 1 && b.user && b.token;
  return html`<section>
    <h1>Cloud</h1>
    <div class="stack">
      <div class="card">
        <h2>Binding</h2>
        <dl>
          <div class="row"><dt>Serial number</dt><dd id="cloud-sn">${(device && device.sn) || '–'}</dd></div>
          <div class="row"><dt>Cloud address</dt><dd>${(device && device.address) || '–'}</dd></div>
          <div class="row"><dt>Application</dt><dd>${(device && device.appid) || '–'}</dd></div>
          <div class="row"><dt>State</dt><dd id="bind-state">${bound
            ? codeOf(bound) === 1
              ? isBound
                ? html`Bound to <strong>${b.user}</strong> (token ${masked(b.token)})`
                : 'Not bound'
              : html`<span class="msg">${messageOf(bound)}</span>`
            : '–'}</dd></div>
        </dl>
      </div>
      <form class="card" onSubmit=${bind} aria-labelledby="bind-title">
        <h2 id="bind-title">${isBound ? 'Bind to another account' : 'Bind this device'}</h2>
        <div class="fields">
          <label for="bind-user">Cloud user name</label>
          <input id="bind-user" required value=${form.username} onInput=${(e) => setForm({ ...form, username: e.currentTarget.value })} />
          <label for="bind-token">Token</label>
          <input id="bind-token" type="password" required autocomplete="off" value=${form.token} onInput=${(e) => setForm({ ...form, token: e.currentTarget.value })} />
        </div>
        <div class="actions"><button class="primary" type="submit" id="bind" disabled=${busy}>${busy ? 'Binding…' : 'Bind'}</button></div>
        <${Notice} notice=${notice} id="bind-notice" />
      </form>
    </div>
  </section>`;
}
