// Small shared pieces of the pages: htm bound to Preact, the answer banner, the confirmation
// dialog.
import { h } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import htm from 'htm';

export const html = htm.bind(h);

// Shows the outcome of a request: the service's message as it gave it, marked ok or failed.
export function Notice({ notice, id }) {
  if (!notice) return null;
  const cls = notice.ok === true ? 'notice ok' : notice.ok === false ? 'notice bad' : 'notice';
  return html`<p class=${cls} id=${id} role="status" aria-live="polite">
    ${notice.label ? html`<strong>${notice.label}: </strong>` : null}<span class="msg"
      >${notice.text}</span
    >
  </p>`;
}

// A modal confirmation (the native dialog element: focus stays inside, Escape cancels).
export function Confirm({ open, title, children, confirmLabel, onConfirm, onCancel, busy, id }) {
  const ref = useRef(null);
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (open && !d.open) d.showModal();
    if (!open && d.open) d.close();
  }, [open]);
  return html`<dialog ref=${ref} id=${id} onCancel=${(e) => {
    e.preventDefault();
    onCancel();
  }}>
    <h2>${title}</h2>
    <div class="dialog-body">${children}</div>
    <div class="actions">
      <button type="button" onClick=${onCancel}>Cancel</button>
      ${confirmLabel
        ? html`<button type="button" class="primary danger" disabled=${busy} onClick=${onConfirm}>
            ${confirmLabel}
          </button>`
        : null}
    </div>
  </dialog>`;
}

export function useInterval(fn, ms, deps = []) {
  const saved = useRef(fn);
  saved.current = fn;
  useEffect(() => {
    const t = setInterval(() => saved.current(), ms);
    return () => clearInterval(t);
  }, [ms, ...deps]);
}
