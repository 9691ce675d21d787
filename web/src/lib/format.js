// Number and time formatting of the pages.
export function bytes(n) {
  if (typeof n !== 'number' || !Number.isFinite(n)) return '–';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${v.toFixed(i === 0 ? 0 : 1)} ${units[i]}`;
}

export function percent(v, digits = 1) {
  return typeof v === 'number' && Number.isFinite(v) ? `${v.toFixed(digits)} %` : '–';
}

export function duration(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '–';
  const s = Math.floor(seconds);
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  const parts = [];
  if (d) parts.push(`${d} d`);
  if (d || h) parts.push(`${h} h`);
  parts.push(`${m} min`);
  return parts.join(' ');
}

export function average(list) {
  const nums = (Array.isArray(list) ? list : []).filter(
    (v) => typeof v === 'number' && Number.isFinite(v),
  );
  return nums.length ? nums.reduce((a, b) => a + b, 0) / nums.length : null;
}

// Base64 of the UTF-8 bytes of a text (btoa alone takes Latin-1 only).
export function base64Utf8(text) {
  const bytesOf = new TextEncoder().encode(text);
  let bin = '';
  for (const b of bytesOf) bin += String.fromCharCode(b);
  return btoa(bin);
}
