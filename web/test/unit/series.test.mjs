import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pathData, Series } from '../../src/lib/series.js';

test('a series keeps the newest samples, oldest first, across wrap-around', () => {
  const s = new Series(3);
  assert.deepEqual(s.points(), []);
  assert.equal(s.last(), null);
  for (let i = 1; i <= 5; i += 1) s.push(i * 1000, i * 10);
  assert.deepEqual(s.points(), [[3000, 30], [4000, 40], [5000, 50]]);
  assert.equal(s.last(), 50);
  assert.deepEqual(s.range(), [30, 50]);
});

test('readings that are not finite numbers are gaps, not zeros', () => {
  const s = new Series(4);
  for (const v of [5, null, Number.NaN, 'x']) s.push(0, v);
  assert.deepEqual(s.points().map(([, v]) => v), [5, null, null, null]);
  assert.deepEqual(s.range(), [5, 5]);
  const empty = new Series(2);
  empty.push(0, undefined);
  assert.equal(empty.range(), null);
});

test('a series needs a positive whole capacity', () => {
  for (const bad of [0, -1, 1.5, Number.NaN]) assert.throws(() => new Series(bad), RangeError);
});

test('path data maps time and value into the box, breaks at gaps and clamps', () => {
  const box = { now: 100, window: 100, min: 0, max: 100, width: 200, height: 50 };
  const points = [
    [-10, 50], // older than the window: left out
    [0, 0],
    [50, 100],
    [60, null],
    [75, 150], // above the axis: clamped to the top
    [100, 50],
  ];
  assert.equal(pathData(points, box), 'M0.0 50.0 L100.0 0.0 M150.0 0.0 L200.0 25.0');
  assert.equal(pathData([], box), '');
  // a flat axis (min == max) does not divide by zero
  assert.equal(pathData([[100, 3]], { ...box, min: 3, max: 3 }), 'M200.0 50.0');
});
