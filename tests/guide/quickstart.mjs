// Runs the commands of the quick start of README.md in one shell, in order,
// and compares what each block of commands prints with the block of answers
// written right after it.
//
//   node quickstart.mjs README.md WORKDIR HOST:PORT
//
// In README.md's "## Quick start" section, a ```sh block holds commands; the
// fenced block that follows it, when it is not a ```sh block itself, holds
// what they print, line for line. A ```sh block followed by another one
// prints nothing. In an answer, "…" stands for any run of characters without
// a double quote or a line break (an id, a token, a time). The commands talk
// to 127.0.0.1:8080, which is replaced by HOST:PORT. WORKDIR is a checkout in
// which scripts/run serves. A ```sh block right after the line
// "<!-- guide: skip -->" is not run, and neither is checked its answer: for
// a step that needs what this checkout cannot give yet.
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';

export function quickStartSteps(markdown) {
  const lines = markdown.split('\n');
  const start = lines.findIndex((l) => l.trim() === '## Quick start');
  if (start < 0) throw new Error('README.md has no "## Quick start" section');
  const blocks = [];
  for (let i = start + 1; i < lines.length && !lines[i].startsWith('## '); i++) {
    const open = /^```(\S*)\s*$/.exec(lines[i]);
    if (!open) continue;
    const body = [];
    const line = i + 1;
    for (i++; i < lines.length && lines[i] !== '```'; i++) body.push(lines[i]);
    const skip = lines[line - 2]?.trim() === '<!-- guide: skip -->';
    blocks.push({ tag: open[1], line, text: body.join('\n'), skip });
  }
  const steps = [];
  for (let b = 0; b < blocks.length; b++) {
    if (blocks[b].tag !== 'sh') continue;
    const next = blocks[b + 1];
    const answer = next && next.tag !== 'sh' ? next : null;
    if (blocks[b].skip) {
      if (answer) b++;
      continue;
    }
    steps.push({ line: blocks[b].line, commands: blocks[b].text,
      answer: answer ? answer.text.split('\n') : [] });
    if (answer) b++;
  }
  if (steps.length === 0) throw new Error('the quick start holds no ```sh block');
  return steps;
}

export function lineMatches(expected, actual) {
  const pattern = expected.split('…')
    .map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('[^"\\n]*');
  return new RegExp(`^${pattern}$`).test(actual);
}

function main([readme, workdir, address]) {
  const steps = quickStartSteps(readFileSync(readme, 'utf8'));
  const script = ['set -eo pipefail'];
  steps.forEach((step, n) => {
    script.push('{', step.commands.replaceAll('127.0.0.1:8080', address),
      `} >${n}.out 2>${n}.err`, `echo ${n} >done`);
  });
  writeFileSync(join(workdir, 'quickstart.sh'), script.join('\n') + '\n');

  // The user's shell: none of the service's settings, but the port of the
  // database scripts/run started, when it is not the usual one.
  const env = Object.fromEntries(Object.entries(process.env)
    .filter(([k]) => !/^(APP_|DB_|DATABASE_|JWT_|KESTROVA_)/.test(k) || k === 'KESTROVA_PG_PORT'));
  const run = spawnSync('bash', ['quickstart.sh'], { cwd: workdir, env, stdio: 'inherit',
    timeout: 100_000 });
  const done = existsSync(join(workdir, 'done'))
    ? Number(readFileSync(join(workdir, 'done'), 'utf8')) : -1;

  const failures = [];
  for (let n = 0; n <= Math.min(done + 1, steps.length - 1); n++) {
    const step = steps[n];
    const where = `README.md line ${step.line}`;
    if (n === done + 1) {
      const err = existsSync(join(workdir, `${n}.err`))
        ? readFileSync(join(workdir, `${n}.err`), 'utf8') : '';
      failures.push(`${where}: the commands failed (exit ${run.status ?? run.signal})\n${err}`);
      break;
    }
    const out = readFileSync(join(workdir, `${n}.out`), 'utf8').replace(/\n$/, '');
    const actual = out === '' ? [] : out.split('\n');
    const same = actual.length === step.answer.length &&
      step.answer.every((expected, i) => lineMatches(expected, actual[i]));
    if (!same) {
      failures.push(`${where}: the commands\n${step.commands}\nprinted\n${actual.join('\n')}\n` +
        `where the guide shows\n${step.answer.join('\n')}`);
    }
  }
  for (const f of failures) console.error(`quick start: ${f}\n`);
  if (failures.length > 0 || run.status !== 0) process.exit(1);
  console.log(`quick start: ${steps.length} steps of README.md show what they print`);
}

if (import.meta.url === `file://${process.argv[1]}`) {
  main(process.argv.slice(2));
}
