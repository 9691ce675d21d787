// The operator console: a hash-routed single-page application. Every page but the login
// needs a session; the login check at start and any 401 answer lead to the login page.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { html } from './lib/ui.js';
import { call, onUnauthorized } from './lib/api.js';
import { currentRoute, go } from './lib/route.js';
import { LoginPage } from './pages/login.js';
import { DashboardPage } from './pages/dashboard.js';
import { CamerasPage } from './pages/cameras.js';
import { UpdatesPage } from './pages/updates.js';
import { RebootPage } from './pages/reboot.js';
import { TerminalPage } from './pages/terminal.js';
import { CloudPage } from './pages/cloud.js';
import { DockerPage } from './pages/docker.js';
import { LogsPage } from './pages/logs.js';

const pages = [
  { path: 'dashboard', label: 'Dashboard', view: DashboardPage },
  { path: 'cameras', label: 'Cameras', view: CamerasPage },
  { path: 'updates', label: 'Updates', view: UpdatesPage },
  { path: 'terminal', label: 'Terminal', view: TerminalPage },
  { path: 'cloud', label: 'Cloud', view: CloudPage },
  { path: 'docker', label: 'Docker', view: DockerPage },
  { path: 'logs', label: 'Logs', view: LogsPage },
];


function App() {
  const [route, setRoute] = useState(currentRoute());
  // null: not known yet; '': not logged in; else the user name
  const [user, setUser] = useState(null);
  const [loginNote, setLoginNote] = useState('');

  useEffect(() => {
    const onHash = () => setRoute(currentRoute());
    addEventListener('hashchange', onHash);
    onUnauthorized(() => {
      setUser('');
      setLoginNote('Your session has ended. Please log in again.');
    });
    call('/api/user/check')
      .then((a) => setUser(a.body && a.body.code === 1 ? a.body.username || '?' : ''))
      .catch(() => {
        setUser('');
        setLoginNote('The device cannot be reached.');
      });
    return () => removeEventListener('hashchange', onHash);
  }, []);

  useEffect(() => {
    if (user === '' && route !== 'login') go('login');
    if (user && route === 'login') go('dashboard');
  }, [user, route]);

  useEffect(() => {
    const page = pages.find((p) => p.path === route);
    document.title = `${page ? page.label : route === 'reboot' ? 'Reboot' : 'Log in'} · Device settings`;
    const main = document.getElementById('main');
    if (main) main.focus({ preventScroll: true });
  }, [route]);

  if (user === null) return html`<p class="loading">Loading…</p>`;
  if (route === 'login' || user === '') {
    return html`<${LoginPage}
      note=${loginNote}
      onLoggedIn=${(name) => {
        setLoginNote('');
        setUser(name);
        go('dashboard');
      }}
    />`;
  }

  const logout = async () => {
    try {
      await call('/api/user/exit');
    } catch {
      // logged out locally in any case
    }
    setLoginNote('You have logged out.');
    setUser('');
  };
  const page = pages.find((p) => p.path === route);
  const View = page ? page.view : route === 'reboot' ? RebootPage : null;
  return html`<div class="shell">
    <a class="skip" href="#main" onClick=${(e) => {
      e.preventDefault();
      document.getElementById('main').focus();
    }}>Skip to content</a>
    <header class="top">
      <span class="brand">Device settings</span>
      <nav aria-label="Pages">
        ${pages.map(
          (p) =>
            html`<a href=${`#/${p.path}`} aria-current=${p.path === route ? 'page' : null}
              >${p.label}</a
            >`,
        )}
      </nav>
      <span class="who">
        <span id="current-user">${user}</span>
        <button type="button" id="logout" onClick=${logout}>Log out</button>
      </span>
    </header>
    <main id="main" tabindex="-1">
      ${View
        ? html`<${View} user=${user} />`
        : html`<section><h1>Not found</h1><p><a href="#/dashboard">Dashboard</a></p></section>`}
    </main>
  </div>`;
}

render(html`<${App} />`, document.getElementById('app'));
