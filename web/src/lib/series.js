// Fixed-size time series for the dashboard charts: the newest `capacity` samples, oldest
// first, each a [time in ms, value] pair. Values that are not finite numbers are kept as
// gaps (null) so that a failed reading shows as a break in the line, not as a zero.
export class Series {
  constructor(capacity) {
    if (!Number.isInteger(capacity) || capacity < 1) {
      throw new RangeError('capacity must be a positive integer');
    }
    this.capacity = capacity;
    this.times = new Array(capacity);
    this.values = new Array(capacity);
    this.start = 0;
    this.length = 0;
  }

  push(time, value) {
    const v = typeof value === 'number' && Number.isFinite(value) ? value : null;
    const slot = (this.start + this.length) % this.capacity;
    this.times[slot] = time;
    this.values[slot] = v;
    if (this.length < this.capacity) {
      this.length += 1;
    } else {
      this.start = (this.start + 1) % this.capacity;
    }
  }

  // The samples, oldest first.
  points() {
    const out = [];
    for (let i = 0; i < this.length; i += 1) {
      const k = (this.start + i) % this.capacity;
      out.push([this.times[k], this.values[k]]);
    }
    return out;
  }

  last() {
    if (this.length === 0) return null;
    return this.values[(this.start + this.length - 1) % this.capacity];
  }

  // Smallest and largest value present, or null when every sample is a gap.
  range() {
    let lo = Infinity;
    let hi = -Infinity;
    for (const [, v] of this.points()) {
      if (v === null) continue;
      lo = Math.min(lo, v);
      hi = Math.max(hi, v);
    }
    return lo === Infinity ? null : [lo, hi];
  }
}

// SVG path data ("M x y L x y ...") of the series in a box of width x height. The time axis
// spans `window` milliseconds ending at `now`; the value axis spans [min, max]. A gap starts
// a new sub-path. Samples older than the window are left out.
export function pathData(points, { now, window, min, max, width, height }) {
  const span = max - min || 1;
  let d = '';
  let pen = false;
  for (const [t, v] of points) {
    if (v === null || t < now - window) {
      pen = false;
      continue;
    }
    const x = ((t - (now - window)) / window) * width;
    const clamped = Math.min(max, Math.max(min, v));
    const y = height - ((clamped - min) / span) * height;
    d += `${pen ? 'L' : 'M'}${x.toFixed(1)} ${y.toFixed(1)} `;
    pen = true;
  }
  return d.trim();
}
