// A small SVG line chart of one time series over the last minutes.
import { html } from './ui.js';
import { pathData } from './series.js';

export function Chart({ series, label, unit, min = 0, max = 100, window, now, id }) {
  const width = 300;
  const height = 70;
  const last = series.last();
  let hi = max;
  if (hi === null) {
    const r = series.range();
    hi = r ? Math.max(r[1] * 1.1, min + 1) : min + 1;
  }
  const d = pathData(series.points(), { now, window, min, max: hi, width, height });
  return html`<figure class="chart" id=${id}>
    <figcaption>
      <span>${label}</span>
      <span class="value">${last === null ? '–' : `${last.toFixed(1)} ${unit}`}</span>
    </figcaption>
    <svg viewBox=${`0 0 ${width} ${height}`} preserveAspectRatio="none" role="img"
      aria-label=${`${label}, last ${Math.round(window / 60000)} minutes`}>
      <line x1="0" y1=${height / 2} x2=${width} y2=${height / 2} class="grid" />
      <path d=${d} class="line" vector-effect="non-scaling-stroke" />
    </svg>
    <div class="axis"><span>-${Math.round(window / 60000)} min</span><span>now</span></div>
  </figure>`;
}
