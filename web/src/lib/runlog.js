// The live log of an update or rollback run: an EventSource on the service's progress
// stream, shown line by line in a panel that follows the end while it is scrolled there.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html } from './ui.js';
import { atBottom, LineLog } from './stream.js';
import { call } from './api.js';

// state: 'idle' | 'running' | 'done' | 'broken'
export function useRun(onEnd) {
  const log = useRef(new LineLog()).current;
  const [version, setVersion] = useState(0);
  const [state, setState] = useState('idle');
  const [title, setTitle] = useState('');
  const source = useRef(null);
  const frame = useRef(0);
  const ended = useRef(onEnd);
  ended.current = onEnd;

  const redraw = () => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      setVersion((v) => v + 1);
    });
  };
  const finish = (how) => {
    if (source.current) source.current.close();
    source.current = null;
    setState(how);
    redraw();
    if (ended.current) ended.current(how);
  };

  const start = (url, label) => {
    if (source.current) source.current.close();
    log.clear();
    setTitle(label);
    setState('running');
    redraw();
    const es = new EventSource(url);
    source.current = es;
    es.onmessage = (e) => {
      log.add(e.data);
      redraw();
    };
    es.addEventListener('close', () => finish('done'));
    // An EventSource reconnects on its own when a stream ends: that would start the run
    // again, so any error ends it here.
    es.onerror = () => {
      if (source.current !== es) return;
      finish('broken');
      call('/api/user/check').catch(() => {});
    };
  };

  useEffect(
    () => () => {
      if (source.current) source.current.close();
      cancelAnimationFrame(frame.current);
    },
    [],
  );
  return { log, version, state, title, start };
}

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
