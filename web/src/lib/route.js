// Hash routes: #/dashboard, #/updates, ...; the service answers unknown paths itself, so the
// console never uses path routes.
export function currentRoute() {
  const r = location.hash.replace(/^#\/?/, '').split('?')[0];
  return r || 'dashboard';
}

export function go(route) {
  if (currentRoute() !== route) location.hash = `#/${route}`;
}
