import { useEffect, useState } from 'preact/hooks';
import { html, Notice } from '../lib/ui.js';
import { call, codeOf, failureText, messageOf } from '../lib/api.js';

const kGenerations = { 1: 'GMSL-1', 2: 'GMSL-2', 3: 'none detected' };

// Only picture-like sources are shown as pictures; others (device paths) are plain text.
function isPicture(src) {
  return typeof src === 'string' && /^(data:image\/|https?:\/\/|\/|\.{0,2}\/?[\w.-]+\/)?[^?#]*\.(png|jpe?g|gif|svg|webp)$/i.test(src);
}

function Cameras() {
  const [state, setState] = useState(null);
  const [catalogue, setCatalogue] = useState(null);
  const [choice, setChoice] = useState({});
  const [notice, setNotice] = useState(null);
  const [busy, setBusy] = useState(false);

  const load = async () => {
    try {
      const [s, c] = await Promise.all([call('/api/settings/gmsl'), call('/api/settings/getgmsllist')]);
      setState(s.status === 200 && s.body && typeof s.body === 'object' ? s.body : null);
      if (codeOf(c) === 1) {
        setCatalogue(c.body.data || {});
      } else {
        setCatalogue({});
        setNotice({ ok: false, label: 'Camera catalogue', text: messageOf(c) });
      }
      const picked = {};
      for (const e of (s.body && s.body.gmsl_data) || []) picked[e.group] = e.id;
      setChoice(picked);
    } catch (e) {
      setNotice({ ok: false, text: failureText(e) });
    }
  };
  useEffect(() => {
    load();
  }, []);

  if (!state) return html`<div class="card"><h2>Cameras</h2><${Notice} notice=${notice} /></div>`;
  const type = state.gmsl_type;
  const models = (catalogue && (type === 1 ? catalogue.gmsl1 : type === 2 ? catalogue.gmsl2 : null)) || [];
  const units = state.gmsl_data || [];
  const byId = new Map(models.map((m) => [m.id, m]));

  const save = async (e) => {
    e.preventDefault();
    setBusy(true);
    setNotice(null);
    const body = units.map((u) => {
      const id = choice[u.group] || u.id;
      const m = byId.get(id);
      return { group: u.group, id, type: m ? m.type : u.type };
    });
    try {
      const a = await call('/api/settings/setgmsl', { method: 'POST', json: body });
      setNotice({ ok: codeOf(a) === 1, label: 'Cameras', text: messageOf(a) });
      await load();
    } catch (err) {
      setNotice({ ok: false, text: failureText(err) });
    } finally {
      setBusy(false);
    }
  };

  return html`<form class="card" onSubmit=${save} aria-labelledby="cam-title">
    <h2 id="cam-title">Cameras</h2>
    <p>Deserialiser generation: <strong id="gmsl-type">${kGenerations[type] || type}</strong>
      ${type !== 3 ? html` · ${state.des_num} deserialisers × ${state.des_link_num} links` : null}</p>
    ${type === 3
      ? html`<p class="hint">No GMSL deserialiser was found on this device; cameras cannot be assigned.</p>`
      : html`<table id="camera-units">
          <thead><tr><th>Unit</th><th>Camera model</th><th>Picture</th><th>Kind</th></tr></thead>
          <tbody>
            ${units.map((u) => {
              const id = choice[u.group] || u.id;
              const m = byId.get(id) || u;
              const known = byId.has(id);
              return html`<tr data-unit=${u.group}>
                <td><label for=${`cam-${u.group}`}>${u.group || '(unnamed)'}</label></td>
                <td>
                  <select id=${`cam-${u.group}`} value=${id}
                    onChange=${(ev) => setChoice({ ...choice, [u.group]: ev.currentTarget.value })}>
                    ${known ? null : html`<option value=${id}>${id}</option>`}
                    ${models.map((mm) => html`<option value=${mm.id}>${mm.id}</option>`)}
                  </select>
                </td>
                <td>${isPicture(m.src)
                  ? html`<img class="cam-pic" src=${m.src} alt=${id} loading="lazy"
                      onError=${(ev) => { ev.currentTarget.hidden = true; }} />`
                  : html`<span class="hint">${m.src || '–'}</span>`}</td>
                <td>${m.alt || '–'}</td>
              </tr>`;
            })}
          </tbody>
        </table>
        <div class="actions">
          <button class="primary" type="submit" id="save-cameras" disabled=${busy}>Save cameras</button>
        </div>`}
    <${Notice} notice=${notice} id="camera-notice" />
  </form>`;
}

function SyncOutput() {
  const [cfg, setCfg] = useState(null);
  const [notice, setNotice] = useState(null);
  const [busy, setBusy] = useState(false);
  const load = async () => {
    try {
      const a = await call('/api/settings/datar5');
      setCfg(a.body && typeof a.body === 'object' ? a.body : null);
    } catch (e) {
      setNotice({ ok: false, text: failureText(e) });
    }
  };
  useEffect(() => {
    load();
  }, []);
  if (!cfg) return html`<div class="card"><h2>Synchronisation output</h2><${Notice} notice=${notice} /></div>`;

  const int = (v) => {
    const n = Number.parseInt(v, 10);
    return Number.isFinite(n) ? n : 0;
  };
  const save = async (e) => {
    e.preventDefault();
    setBusy(true);
    setNotice(null);
    try {
      const a = await call('/api/settings/setdatar5', {
        method: 'POST',
        json: { type: String(cfg.type), freq: int(cfg.freq), freqa: int(cfg.freqa), freqa_show: !!cfg.freqa_show },
      });
      setNotice({ ok: codeOf(a) === 1, label: 'Synchronisation', text: messageOf(a) });
      await load();
    } catch (err) {
      setNotice({ ok: false, text: failureText(err) });
    } finally {
      setBusy(false);
    }
  };
  return html`<form class="card" onSubmit=${save} aria-labelledby="sync-title">
    <h2 id="sync-title">Synchronisation output</h2>
    ${cfg.support
      ? null
      : html`<p class="notice bad">The synchronisation daemon is not running; saved values take effect once it runs.</p>`}
    <div class="fields">
      <label for="sync-type">Type</label>
      <input id="sync-type" inputmode="numeric" value=${cfg.type} onInput=${(e) => setCfg({ ...cfg, type: e.currentTarget.value })} />
      <label for="sync-freq">Frequency (Hz)</label>
      <input id="sync-freq" type="number" min="0" step="1" value=${cfg.freq} onInput=${(e) => setCfg({ ...cfg, freq: e.currentTarget.value })} />
      ${cfg.freqa_show
        ? html`<label for="sync-freqa">Output A frequency (Hz)</label>
            <input id="sync-freqa" type="number" min="0" step="1" value=${cfg.freqa} onInput=${(e) => setCfg({ ...cfg, freqa: e.currentTarget.value })} />`
        : null}
    </div>
    <div class="actions"><button class="primary" type="submit" id="save-sync" disabled=${busy}>Save output settings</button></div>
    <${Notice} notice=${notice} id="sync-notice" />
  </form>`;
}

export function CamerasPage() {
  return html`<section><h1>Cameras</h1><div class="stack"><${Cameras} /><${SyncOutput} /></div></section>`;
}
