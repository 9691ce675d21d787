import { test } from 'node:test';
import assert from 'node:assert/strict';
import { atBottom, classify, eventLine, LineLog } from '../../src/lib/stream.js';

test('lines of a run are told apart as the service counts them', () => {
  const cases = [
    ['#'.repeat(52), 'banner'],
    ['## 开始更新 .............', 'banner'],
    ['## 停止更新 ............ !', 'banner'],
    ['#'.repeat(51), 'text'],
    ['E: updating stop', 'error'],
    ['E:No such file or directory', 'error'],
    ['dpkg: E: something', 'error'],
    ['W: GPG error: http://repo InRelease', 'warning'],
    ['Get:2 http://repo r32.4.4/main arm64 Packages [12.4 kB]', 'text'],
    ['SW: not a warning', 'text'],
    ['', 'text'],
  ];
  for (const [line, kind] of cases) assert.equal(classify(line), kind, line);
});

test('event data loses the progress line end it carries', () => {
  assert.equal(eventLine('abc\n'), 'abc');
  assert.equal(eventLine('E: updating stop'), 'E: updating stop');
  assert.equal(eventLine('a\n\n'), 'a\n');
});

test('the log counts error lines and keeps at most its limit', () => {
  const log = new LineLog(3);
  log.add('#'.repeat(52) + '\n');
  log.add('E: one\n');
  log.add('two\nE: three\n');
  assert.deepEqual(log.lines.map((l) => l.text), ['E: one', 'two', 'E: three']);
  assert.equal(log.dropped, 1);
  assert.equal(log.errors, 2);
  log.clear();
  assert.deepEqual([log.lines.length, log.dropped, log.errors], [0, 0, 0]);
});

test('the panel follows new lines only while scrolled to the end', () => {
  assert.equal(atBottom({ scrollTop: 800, scrollHeight: 1000, clientHeight: 200 }), true);
  assert.equal(atBottom({ scrollTop: 790, scrollHeight: 1000, clientHeight: 200 }), true);
  assert.equal(atBottom({ scrollTop: 500, scrollHeight: 1000, clientHeight: 200 }), false);
  assert.equal(atBottom({ scrollTop: 0, scrollHeight: 100, clientHeight: 200 }), true);
});
