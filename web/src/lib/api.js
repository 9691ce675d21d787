// Calls to the service's API with the session cookie. A 401 answer from any call means the
// login is gone: the registered handler sends the operator to the login page.
let unauthorizedHandler = () => {};

export function onUnauthorized(handler) {
  unauthorizedHandler = handler;
}

export class Unauthorized extends Error {
  constructor() {
    super('not logged in');
    this.name = 'Unauthorized';
  }
}

// Returns { status, body } where body is the parsed JSON, or the text when it is not JSON.
// Throws Unauthorized on 401 and the fetch error when the device cannot be reached.
export async function call(path, { method = 'GET', json, form, timeoutMs = 0 } = {}) {
  const init = { method, credentials: 'same-origin', headers: {} };
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  } else if (form !== undefined) {
    init.body = new URLSearchParams(form);
  }
  let timer;
  if (timeoutMs > 0) {
    const abort = new AbortController();
    init.signal = abort.signal;
    timer = setTimeout(() => abort.abort(), timeoutMs);
  }
  try {
    const res = await fetch(path, init);
    const text = await res.text();
    if (res.status === 401) {
      unauthorizedHandler();
      throw new Unauthorized();
    }
    let body = text;
    try {
      body = JSON.parse(text);
    } catch {
      // plain-text answers (some failures) stay text
    }
    return { status: res.status, body };
  } finally {
    clearTimeout(timer);
  }
}

// The operator-facing text of an answer: the service's own message, or its plain-text body.
export function messageOf(answer) {
  const b = answer && answer.body;
  if (b && typeof b === 'object' && typeof b.message === 'string') return b.message;
  if (typeof b === 'string' && b.trim()) return b.trim();
  return answer ? `HTTP ${answer.status}` : '';
}

export function codeOf(answer) {
  const b = answer && answer.body;
  return b && typeof b === 'object' && typeof b.code === 'number' ? b.code : null;
}

// Message for an exception of `call`: unreachable device versus logged out.
export function failureText(err) {
  if (err instanceof Unauthorized) return 'Not logged in';
  return 'The device cannot be reached';
}

export function sysinfo(cmd, extra = '') {
  return call(`/api/system/info?cmd=${encodeURIComponent(cmd)}${extra}`);
}
