import { useEffect, useRef, useState } from 'preact/hooks';
import { html, Notice } from '../lib/ui.js';
import { call } from '../lib/api.js';
import { base64Utf8 } from '../lib/format.js';

// The terminal view (xterm.js) is loaded on first use, so the other pages stay small.
export function TerminalPage({ user }) {
  const [form, setForm] = useState({ ipaddress: '127.0.0.1', port: '22', username: user || 'root', password: '' });
  const [notice, setNotice] = useState(null);
  const [state, setState] = useState('closed'); // closed | connecting | open
  const box = useRef(null);
  const session = useRef(null);

  useEffect(() => () => session.current && session.current.destroy(), []);

  const connect = async (e) => {
    e.preventDefault();
    if (!form.ipaddress.trim() || !form.password) {
      setNotice({ ok: false, text: 'Address and password are required.' });
      return;
    }
    const port = Number.parseInt(form.port, 10);
    if (!(port > 0 && port < 65536)) {
      setNotice({ ok: false, text: 'The port must be a number from 1 to 65535.' });
      return;
    }
    setNotice(null);
    setState('connecting');
    if (session.current) {
      session.current.destroy();
      session.current = null;
    }
    if (session.current) session.current.dispose();
    const { openTerminal } = await import('../terminal-view.js');
    const msg = base64Utf8(
      JSON.stringify({ username: form.username, password: form.password, ipaddress: form.ipaddress.trim(), port }),
    );
    session.current = openTerminal(box.current, (size) => {
      const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
      return `${proto}//${location.host}/api/webssh/ws?msg=${encodeURIComponent(msg)}&cols=${size.cols}&rows=${size.rows}`;
    }, {
      onOpen: () => setState('open'),
      onClose: (opened) => {
        setState('closed');
        if (!opened) {
          // The browser does not show why a WebSocket was refused: a lost login is one reason.
          call('/api/user/check').catch(() => {});
          setNotice({ ok: false, text: 'The terminal connection was refused.' });
        } else {
          setNotice({ text: 'The terminal session has ended.' });
        }
      },
    });
  };
  const set = (k) => (e) => setForm({ ...form, [k]: e.currentTarget.value });
  return html`<section class="terminal-page">
    <h1>Terminal</h1>
    <form class="card term-form" onSubmit=${connect} aria-label="SSH connection">
      <div class="fields row4">
        <span><label for="term-host">Address</label><input id="term-host" value=${form.ipaddress} onInput=${set('ipaddress')} /></span>
        <span><label for="term-port">Port</label><input id="term-port" inputmode="numeric" value=${form.port} onInput=${set('port')} /></span>
        <span><label for="term-user">User</label><input id="term-user" autocomplete="username" value=${form.username} onInput=${set('username')} /></span>
        <span><label for="term-password">Password</label><input id="term-password" type="password" autocomplete="current-password" value=${form.password} onInput=${set('password')} /></span>
      </div>
      <div class="actions">
        <button class="primary" type="submit" id="term-connect" disabled=${state === 'connecting'}>${state === 'open' ? 'Reconnect' : 'Connect'}</button>
        <button type="button" id="term-disconnect" disabled=${state !== 'open'} onClick=${() => session.current && session.current.dispose()}>Disconnect</button>
        <span class="hint" id="term-state">${{ closed: 'Not connected', connecting: 'Connecting…', open: 'Connected' }[state]}</span>
      </div>
      <${Notice} notice=${notice} id="term-notice" />
    </form>
    <div class="term-box" ref=${box} id="terminal"></div>
  </section>`;
}
