// The live log of an update or rollback run: an EventSource on the service's progress
// stream, shown line by line in a panel that follows the end while it is scrolled there.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html } from './ui.js';
import { atBottom, LineLog } from './stream.js';
import { call } from './api.js';

// One run at a time per page load, kept outside the page: moving to another page and back
// keeps the stream open and the lines shown. (A closed stream would count on the device as a
// client gone away, which ends the run's record early.)
const store = {
  log: new LineLog(),
  state: 'idle', // idle | running | done | broken
  title: '',
  source: null,
  version: 0,
  listeners: new Set(),
};
let frame = 0;

function changed() {
  if (frame) return;
  frame = requestAnimationFrame(() => {
    frame = 0;
    store.version += 1;
    for (const fn of store.listeners) fn('change');
  });
}

function finish(how) {
  if (store.source) store.source.close();
  store.source = null;
  store.state = how;
  changed();
  for (const fn of store.listeners) fn(how);
}

function start(url, title) {
  if (store.source) store.source.close();
  store.log.clear();
  store.title = title;
  store.state = 'running';
  changed();
  const es = new EventSource(url);
  store.source = es;
  es.onmessage = (e) => {
    store.log.add(e.data);
    changed();
  };
  es.addEventListener('close', () => finish('done'));
  // An EventSource reconnects on its own when a stream ends: that would start the run
  // again, so any error ends it here.
  es.onerror = () => {
    if (store.source !== es) return;
    finish('broken');
    call('/api/user/check').catch(() => {});
  };
}

// The page's view of the run; onEnd is called with 'done' or 'broken' when it ends.
export function useRun(onEnd) {
  const [, setVersion] = useState(0);
  const ended = useRef(onEnd);
  ended.current = onEnd;
  useEffect(() => {
    const listener = (what) => {
      if (what === 'change') setVersion(store.version);
      else if (ended.current) ended.current(what);
    };
    store.listeners.add(listener);
    return () => store.listeners.delete(listener);
  }, []);
  return { log: store.log, version: store.version, state: store.state, title: store.title, start };
}

// Leaving the console while a run streams would end its stream: the browser asks first.
addEventListener('beforeunload', (e) => {
  if (store.state === 'running') e.preventDefault();
});

export function LogPanel({ run, id }) {
  const box = useRef(null);
  const follow = useRef(true);
  useLayoutEffect(() => {
    const el = box.current;
    if (el && follow.current) el.scrollTop = el.scrollHeight;
  }, [run.version]);
  if (run.state === 'idle') return null;
  const status = {
    running: 'running…',
    done: run.log.errors ? `ended with ${run.log.errors} error line(s)` : 'finished',
    broken: 'connection to the run lost',
  }[run.state];
  return html`<div class="runlog">
    <p class="runlog-head"><strong>${run.title}</strong> <span id=${`${id}-state`} class=${`state-${run.state}`}>${status}</span></p>
    <div id=${id} class="log" ref=${box} tabindex="0" role="log" aria-label="Installer output"
      onScroll=${(e) => { follow.current = atBottom(e.currentTarget); }}>
      ${run.log.dropped ? html`<div class="dropped">… ${run.log.dropped} earlier lines not shown</div>` : null}
      ${run.log.lines.map((l) => html`<div class=${`line ${l.kind}`}>${l.text || '\u00a0'}</div>`)}
    </div>
  </div>`;
}
