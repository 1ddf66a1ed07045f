// Checks the answers that the end-to-end suite recorded (one JSON line per
// exchange: method, target, status, content_type, allow, body) against
// docs/openapi.yaml, and that every documented answer was seen at least once.
//
//   node check-answers.mjs OPENAPI.yaml EXCHANGES.jsonl
//
// Exits 1 on any answer that the document does not describe and on any
// documented answer that no exchange met.
import { readFileSync } from 'node:fs';
import { parse as parseYaml } from 'yaml';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];
// Methods the router knows; any other is answered 405 without an Allow header.
const STANDARD = ['CONNECT', 'DELETE', 'GET', 'HEAD', 'OPTIONS', 'PATCH', 'POST', 'PUT', 'TRACE'];
// Answers of the HTTP layer that any route may give besides its own.
const ANY_ROUTE = { 400: 'malformedRequest', 413: 'bodyTooLarge', 431: 'headerFieldsTooLarge',
  500: 'internalError' };

export function loadContract(text) {
  const doc = parseYaml(text);
  const ajv = new Ajv2020({ allErrors: true, strict: true, strictTypes: false });
  addFormats(ajv);
  ajv.addVocabulary(['example', 'discriminator', 'xml', 'externalDocs']);
  ajv.addFormat('int32', { type: 'number',
    validate: (n) => Number.isInteger(n) && n >= -2147483648 && n <= 2147483647 });
  ajv.addFormat('int64', { type: 'number', validate: (n) => Number.isInteger(n) });
  ajv.addFormat('double', { type: 'number', validate: () => true });
  const refBase = 'kestrova-contract';
  const rewrite = (node) => {
    if (Array.isArray(node)) return node.map(rewrite);
    if (node === null || typeof node !== 'object') return node;
    const out = {};
    for (const [k, v] of Object.entries(node)) {
      out[k] = k === '$ref' ? v.replace('#/components/schemas/', `${refBase}#/$defs/`) : rewrite(v);
    }
    return out;
  };
  ajv.addSchema({ $id: refBase, $defs: rewrite(doc.components.schemas) });

  const resolve = (node) => {
    while (node && node.$ref) {
      node = node.$ref.split('/').slice(1).reduce((at, key) => at[key], doc);
    }
    return node;
  };
  const compiled = new Map();
  const validator = (schema) => {
    if (!compiled.has(schema)) compiled.set(schema, ajv.compile(rewrite(schema)));
    return compiled.get(schema);
  };

  // Paths as patterns; a literal segment wins over a parameter at the same place.
  const routes = Object.entries(doc.paths).map(([template, item]) => {
    const segments = template.split('/');
    return {
      template,
      item,
      regex: new RegExp('^' + segments.map((s) => (/^\{.+\}$/.test(s) ? '[^/]+' : escape(s)))
        .join('/') + '$'),
      rank: segments.map((s) => (/^\{.+\}$/.test(s) ? '1' : '0')).join(''),
      methods: METHODS.filter((m) => item[m]).map((m) => m.toUpperCase()),
    };
  });
  const routerAnswers = Object.fromEntries(
    Object.entries(doc['x-router-answers']).map(([name, ref]) => [name, resolve(ref)]));
  return { doc, resolve, validator, routes, routerAnswers };
}

function escape(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// The documented answers the exchange may meet, each with the key it covers;
// the HTTP layer's own answers come after the route's.
function candidates(contract, x) {
  const path = x.target.split('?')[0];
  const generic = ANY_ROUTE[x.status]
    ? [{ key: `router ${ANY_ROUTE[x.status]}`, response: contract.routerAnswers[ANY_ROUTE[x.status]],
      status: x.status }]
    : [];
  if (x.method === 'OPTIONS') {
    return [{ key: 'router preflight', response: contract.routerAnswers.preflight, status: 204 },
      ...generic];
  }
  const matching = contract.routes.filter((r) => r.regex.test(path));
  if (matching.length === 0) {
    return [{ key: 'router notFound', response: contract.routerAnswers.notFound, status: 404 },
      ...generic];
  }
  const byPriority = [...matching].sort((a, b) => a.rank.localeCompare(b.rank));
  const route = byPriority.find((r) => r.methods.includes(x.method));
  if (!route) {
    const allow = STANDARD.includes(x.method) ? matching.flatMap((r) => r.methods).sort() : [];
    return [{ key: 'router methodNotAllowed', response: contract.routerAnswers.methodNotAllowed,
      status: 405, allow }, ...generic];
  }
  const response = route.item[x.method.toLowerCase()].responses[String(x.status)];
  const own = response
    ? [{ key: `${x.method} ${route.template} ${x.status}`, response: contract.resolve(response),
      status: x.status }]
    : [];
  if (own.length === 0 && generic.length === 0) {
    return [{ error: `${x.method} ${route.template} does not document status ${x.status}` }];
  }
  return [...own, ...generic];
}

// Object members must come in the order the schema lists them.
function keyOrderErrors(contract, schema, value, where) {
  schema = contract.resolve(schema);
  if (!schema || value === null || typeof value !== 'object') return [];
  if (Array.isArray(value)) {
    return schema.items
      ? value.flatMap((v, i) => keyOrderErrors(contract, schema.items, v, `${where}[${i}]`))
      : [];
  }
  if (!schema.properties) return [];
  const order = Object.keys(schema.properties);
  const keys = Object.keys(value).filter((k) => order.includes(k));
  const expected = order.filter((k) => keys.includes(k));
  const errors = keys.join() === expected.join()
    ? []
    : [`${where || 'body'}: members in the order ${keys.join(', ')}; expected ${expected.join(', ')}`];
  for (const k of keys) {
    errors.push(...keyOrderErrors(contract, schema.properties[k], value[k], `${where}.${k}`));
  }
  return errors;
}

export function checkExchange(contract, x) {
  const tried = candidates(contract, x).map((c) => (c.error
    ? { errors: [c.error] }
    : { key: c.key, errors: answerErrors(contract, c, x) }));
  return tried.find((t) => t.errors.length === 0) ?? tried[0];
}

function answerErrors(contract, expected, x) {
  const errors = [];
  if (x.status !== expected.status) {
    return [`status ${x.status}; expected ${expected.status} (${expected.key})`];
  }
  if (expected.allow && [...x.allow].sort().join() !== expected.allow.join()) {
    errors.push(`Allow ${JSON.stringify(x.allow)}; expected ${JSON.stringify(expected.allow)}`);
  }
  const content = expected.response.content;
  if (!content) {
    if (x.body !== '' || x.content_type !== '') {
      errors.push(`expected no body and no content type, got "${x.content_type}" ` +
        JSON.stringify(x.body));
    }
    return errors;
  }
  const media = content[x.content_type];
  if (!media) {
    return [`content type "${x.content_type}"; documented ${Object.keys(content).join(', ')}`];
  }
  let value = x.body;
  if (x.content_type === 'application/json') {
    if (!x.body.endsWith('\n') || x.body.endsWith('\n\n')) {
      errors.push('a JSON body ends with exactly one line feed');
    }
    if (/[<>&\u2028\u2029]/.test(x.body)) {
      errors.push('<, >, &, U+2028 and U+2029 are written as escapes');
    }
    try {
      value = JSON.parse(x.body);
    } catch (e) {
      return [...errors, `body is not JSON: ${e.message}`];
    }
    errors.push(...keyOrderErrors(contract, media.schema, value, ''));
  }
  const validate = contract.validator(media.schema);
  if (!validate(value)) {
    for (const e of validate.errors.slice(0, 5)) {
      errors.push(`body${e.instancePath} ${e.message} ${JSON.stringify(e.params)}`);
    }
  }
  return errors;
}

// Every documented answer with the keys candidates() gives it: a shared
// answer (components/responses) has the keys of every route that names it.
function documentedResponses(contract) {
  const keys = new Map();
  const add = (key, response) => keys.set(response, [...(keys.get(response) ?? []), key]);
  for (const [name, response] of Object.entries(contract.routerAnswers)) add(`router ${name}`, response);
  for (const route of contract.routes) {
    for (const method of route.methods) {
      for (const [status, response] of Object.entries(route.item[method.toLowerCase()].responses)) {
        add(`${method} ${route.template} ${status}`, contract.resolve(response));
      }
    }
  }
  return [...keys].map(([response, names]) => ({ keys: names, response }));
}

// An error text the service wraps ("failed to find requests: <cause>") matches
// another of the same prefix: the cause depends on what failed.
function sameErrorText(a, b) {
  const prefix = (t) => (t.includes(': ') ? t.slice(0, t.indexOf(': ') + 2) : t);
  return a === b || (a.includes(': ') && prefix(a) === prefix(b));
}

// The leaves of a JSON value by path, array elements under "[]".
function leaves(value, path = '', out = new Map()) {
  if (Array.isArray(value)) {
    for (const v of value) leaves(v, `${path}[]`, out);
  } else if (value !== null && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) leaves(v, `${path}.${k}`, out);
  } else {
    if (!out.has(path)) out.set(path, []);
    out.get(path).push(value);
  }
  return out;
}

// The examples of the document against its schemas and the recorded answers
// (exchanges by the key they met): an example must be valid, with its members
// in order; an error example's text must be one the service gave, a text
// example a body it gave; and a text or boolean member that had one value in
// every recorded answer (a message, a flag; not a time) must have that value.
export function exampleErrors(contract, answersByKey) {
  const errors = [];
  for (const { keys, response } of documentedResponses(contract)) {
    for (const [type, media] of Object.entries(response.content ?? {})) {
      const examples = [
        ...('example' in media ? [['example', media.example]] : []),
        ...Object.entries(media.examples ?? {}).map(([n, e]) => [n, contract.resolve(e).value]),
      ];
      const recorded = keys.flatMap((key) => answersByKey.get(key) ?? [])
        .filter((x) => x.content_type === type)
        .map((x) => (type === 'application/json' ? JSON.parse(x.body) : x.body));
      for (const [name, example] of examples) {
        const where = `${keys.length === 1 ? keys[0] : `shared by ${keys[0]}, ...`} ${type} ${name}`;
        const validate = contract.validator(media.schema);
        const problems = validate(example)
          ? []
          : validate.errors.slice(0, 5).map((e) => `${e.instancePath} ${e.message}`);
        problems.push(...keyOrderErrors(contract, media.schema, example, ''));
        if (recorded.length > 0) problems.push(...driftFromAnswers(example, recorded));
        errors.push(...problems.map((p) => `example ${where}: ${p}`));
      }
    }
  }
  return errors;
}

// A time differs from run to run even where one row gave it every time.
const isTimestamp = (v) => typeof v === 'string' && /^\d{4}-\d\d-\d\dT\d\d:\d\d/.test(v);

function driftFromAnswers(example, recorded) {
  if (typeof example === 'string') {
    return recorded.includes(example) ? [] : [`${JSON.stringify(example)} is no answer given`];
  }
  const isEnvelope = (v) => v !== null && typeof v === 'object' && !Array.isArray(v) &&
    Object.keys(v).join() === 'error';
  if (isEnvelope(example)) {
    const texts = recorded.filter(isEnvelope).map((v) => v.error);
    return texts.some((t) => sameErrorText(example.error, t))
      ? []
      : [`error ${JSON.stringify(example.error)} is none of the answers given ` +
        `(${[...new Set(texts)].slice(0, 5).map((t) => JSON.stringify(t)).join(', ')})`];
  }
  const seen = new Map();
  for (const answer of recorded) {
    for (const [path, values] of leaves(answer)) {
      seen.set(path, [...(seen.get(path) ?? []), ...values]);
    }
  }
  const problems = [];
  for (const [path, values] of leaves(example)) {
    const given = [...new Set(seen.get(path) ?? [])];
    if (given.length === 1 && ['string', 'boolean'].includes(typeof given[0]) &&
        !isTimestamp(given[0]) && values.some((v) => v !== given[0])) {
      problems.push(`${path.replace(/^\./, '')} is ${JSON.stringify(values[0])}; every answer gave ` +
        JSON.stringify(given[0]));
    }
  }
  return problems;
}

// Every documented answer: "METHOD template status" and the router's own.
export function documentedAnswers(contract) {
  const keys = ['router notFound', 'router methodNotAllowed', 'router preflight'];
  for (const route of contract.routes) {
    for (const method of route.methods) {
      for (const status of Object.keys(route.item[method.toLowerCase()].responses)) {
        keys.push(`${method} ${route.template} ${status}`);
      }
    }
  }
  return keys;
}

function main([openapiPath, logPath]) {
  const contract = loadContract(readFileSync(openapiPath, 'utf8'));
  const lines = readFileSync(logPath, 'utf8').split('\n').filter((l) => l.trim() !== '');
  const seen = new Map();
  const failures = [];
  for (const line of lines) {
    const x = JSON.parse(line);
    const { key, errors } = checkExchange(contract, x);
    if (errors.length > 0) {
      failures.push(`${x.method} ${x.target} -> ${x.status}: ${errors.join('; ')}`);
    } else {
      seen.set(key, [...(seen.get(key) ?? []), x]);
    }
  }
  const unmet = documentedAnswers(contract).filter((k) => !seen.has(k));
  const examples = exampleErrors(contract, seen);
  for (const f of failures.slice(0, 50)) console.error(`drift: ${f}`);
  if (failures.length > 50) console.error(`... and ${failures.length - 50} more`);
  for (const k of unmet) console.error(`not met by any answer: ${k}`);
  for (const e of examples) console.error(`drift: ${e}`);
  console.log(`${lines.length} answers checked, ${failures.length} drifted; ` +
    `${documentedAnswers(contract).length - unmet.length} of ` +
    `${documentedAnswers(contract).length} documented answers met; ` +
    `${examples.length} examples drifted`);
  if (lines.length === 0 || failures.length > 0 || unmet.length > 0 || examples.length > 0) {
    process.exit(1);
  }
}

if (import.meta.url === `file://${process.argv[1]}`) {
  main(process.argv.slice(2));
}
