import { useEffect, useState } from 'preact/hooks';
import { html, Notice } from '../lib/ui.js';
import { call, codeOf, messageOf } from '../lib/api.js';

const kRemembered = 'ks.lastUser';

export function LoginPage({ note, onLoggedIn }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState(note ? { text: note } : null);

  // The user name of the last login on this browser, confirmed by the device's list.
  useEffect(() => {
    const last = localStorage.getItem(kRemembered) || '';
    call(`/api/user/logininfo?username=${encodeURIComponent(last)}`)
      .then((a) => {
        if (codeOf(a) === 1 && a.body.data && a.body.data.username) {
          setUsername((u) => u || a.body.data.username);
        }
      })
      .catch(() => {});
  }, []);

  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    try {
      const a = await call('/api/user/login', { method: 'POST', json: { username, password } });
      if (codeOf(a) === 1) {
        localStorage.setItem(kRemembered, username);
        onLoggedIn(username);
        return;
      }
      setNotice({ ok: false, label: 'Login refused', text: messageOf(a) });
    } catch {
      setNotice({ ok: false, text: 'The device cannot be reached.' });
    } finally {
      setBusy(false);
    }
  };

  return html`<div class="login-wrap">
    <form class="card login" onSubmit=${submit} aria-labelledby="login-title">
      <h1 id="login-title">Device settings</h1>
      <p class="hint">Log in with an account of this device (group sudo).</p>
      <label for="login-user">User name</label>
      <input id="login-user" name="username" autocomplete="username" required
        value=${username} onInput=${(e) => setUsername(e.currentTarget.value)} />
      <label for="login-password">Password</label>
      <input id="login-password" name="password" type="password" autocomplete="current-password"
        value=${password} onInput=${(e) => setPassword(e.currentTarget.value)} />
      <button class="primary" type="submit" disabled=${busy}>Log in</button>
      <${Notice} notice=${notice} id="login-notice" />
    </form>
  </div>`;
}
