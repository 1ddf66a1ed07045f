// How the quick start's commands and answers are read from the README.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { lineMatches, quickStartSteps } from './quickstart.mjs';

test('commands pair with the block that follows them, inside the quick start only', () => {
  const readme = ['# Title', '```sh', 'scripts/run', '```', '## Quick start', 'Text.',
    '```sh', 'A=1', '```', 'It prints:', '```json', '{"a":1}', '{"b":2}', '```',
    '```sh', 'B=2', '```', '```sh', 'echo', '```', '```text', '', '```',
    '## Configuration', '```sh', 'not run', '```', '```text', 'x', '```'].join('\n');
  assert.deepEqual(quickStartSteps(readme), [
    { line: 7, commands: 'A=1', answer: ['{"a":1}', '{"b":2}'] },
    { line: 15, commands: 'B=2', answer: [] },
    { line: 18, commands: 'echo', answer: [''] },
  ]);
  const skipped = ['## Quick start', '<!-- guide: skip -->', '```sh', 'not yet', '```', '```json',
    '{}', '```', '```sh', 'A=1', '```'].join('\n');
  assert.deepEqual(quickStartSteps(skipped), [{ line: 9, commands: 'A=1', answer: [] }]);
  assert.throws(() => quickStartSteps('# Title\n'), /no "## Quick start" section/);
  assert.throws(() => quickStartSteps('## Quick start\nNothing to run.\n'), /no ```sh block/);
});

test('… stands for a run of characters within one value', () => {
  const cases = [
    ['{"id":…,"a":"x"}', '{"id":42,"a":"x"}', true],
    ['{"token":"…"}', '{"token":"eyJ.abc-_"}', true],
    ['{"token":"…"}', '{"token":""}', true],
    ['{"id":…}', '{"id":1,"more":"x"}', false],
    ['{"a":"x"}', '{"a":"x"} ', false],
    ['a.b', 'aXb', false],
    ['HTTP 403', 'HTTP 401', false],
  ];
  for (const [expected, actual, matches] of cases) {
    assert.equal(lineMatches(expected, actual), matches, `${expected} against ${actual}`);
  }
});
