// xterm.js with its fit add-on over the service's terminal WebSocket. The size is fitted to
// the page before connecting and again whenever the window changes; the service takes the
// size only when the connection opens.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';

function linkStyle() {
  if (document.getElementById('xterm-css')) return;
  const link = document.createElement('link');
  link.id = 'xterm-css';
  link.rel = 'stylesheet';
  // The hashed name, as the build wrote it into the page.
  link.href = document.querySelector('meta[name="ks-xterm-css"]').content;
  document.head.append(link);
}

export function openTerminal(container, urlFor, { onOpen, onClose }) {
  linkStyle();
  container.replaceChildren();
  const term = new Terminal({
    cursorBlink: true,
    fontFamily: 'ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace',
    fontSize: 14,
    scrollback: 5000,
    theme: { background: '#111318' },
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(container);
  fit.fit();
  const ws = new WebSocket(urlFor({ cols: term.cols, rows: term.rows }));
  let opened = false;
  let disposed = false;
  ws.onopen = () => {
    opened = true;
    term.focus();
    onOpen();
  };
  ws.onmessage = (e) => {
    if (typeof e.data === 'string') term.write(e.data);
    else e.data.arrayBuffer().then((b) => term.write(new Uint8Array(b)));
  };
  ws.onclose = () => {
    if (opened && !disposed) term.write('\r\n\x1b[2m[connection closed]\x1b[0m\r\n');
    cleanup();
    if (!disposed) onClose(opened);
  };
  const typed = term.onData((d) => {
    if (ws.readyState === WebSocket.OPEN) ws.send(d);
  });
  const onResize = () => fit.fit();
  addEventListener('resize', onResize);
  const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(onResize) : null;
  if (observer) observer.observe(container);
  function cleanup() {
    removeEventListener('resize', onResize);
    if (observer) observer.disconnect();
    typed.dispose();
  }
  return {
    term,
    dispose() {
      if (ws.readyState <= WebSocket.OPEN) ws.close();
      else cleanup();
    },
    destroy() {
      disposed = true;
      this.dispose();
      term.dispose();
    },
  };
}
