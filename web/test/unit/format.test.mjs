import { test } from 'node:test';
import assert from 'node:assert/strict';
import { average, base64Utf8, bytes, duration } from '../../src/lib/format.js';

test('terminal login data is base64 of its UTF-8 bytes', () => {
  assert.equal(base64Utf8('{"password":"pä😀"}'), Buffer.from('{"password":"pä😀"}', 'utf8').toString('base64'));
  assert.equal(base64Utf8(''), '');
});

test('figures of the dashboard', () => {
  const cases = [
    [bytes(0), '0 B'],
    [bytes(1536), '1.5 KiB'],
    [bytes(16e9), '14.9 GiB'],
    [bytes(undefined), '–'],
    [duration(59), '0 min'],
    [duration(3 * 3600 + 40 * 60), '3 h 40 min'],
    [duration(86400 + 61), '1 d 0 h 1 min'],
    [average([10, 20, 'x', null]), 15],
    [average(null), null],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});
