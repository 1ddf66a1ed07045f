// The checker against docs/openapi.yaml: answers as the service writes them
// pass, and each kind of drift is caught.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkExchange, exampleErrors, loadContract } from './check-answers.mjs';

const documentPath = fileURLToPath(new URL('../../docs/openapi.yaml', import.meta.url));
const contract = loadContract(readFileSync(documentPath, 'utf8'));

const JSON_TYPE = 'application/json';
const TEXT_TYPE = 'text/plain; charset=utf-8';
const exchange = (method, target, status, contentType, body, allow = []) =>
  ({ method, target, status, content_type: contentType, allow, body });

const status = (label) => `{"request_status":"${label}","valid":true}`;
const bounds = (extra = '') => '[{"id":3,"title":"Groceries \\u0026 more","urgency":null,' +
  `"status":${status('approved')},"created_at":"2025-01-31T08:05:09.123456+01:00",` +
  `"latitude":52.5,"longitude":13.4,"request_type_icon":"cart","request_type_name":"Groceries"${extra}}]\n`;

test('answers as the service writes them pass', () => {
  const cases = [
    [exchange('GET', '/health', 200, TEXT_TYPE, 'OK'), 'GET /health 200'],
    [exchange('GET', '/api/v1/auth/me', 200, JSON_TYPE, '{"email":"a@b.test","id":7}\n'),
      'GET /api/v1/auth/me 200'],
    [exchange('GET', '/api/v1/requests/bounds?min_lon=1&min_lat=1&max_lon=2&max_lat=2', 200,
      JSON_TYPE, bounds()), 'GET /api/v1/requests/bounds 200'],
    [exchange('GET', '/api/v1/requests/abc', 400, JSON_TYPE, '{"error":"invalid request id"}\n'),
      'GET /api/v1/requests/{id} 400'],
    [exchange('GET', '/api/v1/requests/my', 401, JSON_TYPE,
      '{"error":"authorization header required"}\n'), 'GET /api/v1/requests/my 401'],
    [exchange('GET', '/api/v1/moderation/requests/pending', 403, TEXT_TYPE,
      'forbidden: none of the required roles assigned\n'),
    'GET /api/v1/moderation/requests/pending 403'],
    [exchange('DELETE', '/api/v1/users/me', 405, '', '', ['GET', 'PATCH', 'GET']),
      'router methodNotAllowed'],
    [exchange('BREW', '/health', 405, '', ''), 'router methodNotAllowed'],
    [exchange('GET', '/api/v1/requests/', 404, TEXT_TYPE, '404 page not found\n'),
      'router notFound'],
    [exchange('OPTIONS', '/nowhere', 204, '', ''), 'router preflight'],
    [exchange('POST', '/api/v1/requests', 413, TEXT_TYPE, 'Request Entity Too Large\n'),
      'router bodyTooLarge'],
  ];
  for (const [x, key] of cases) {
    assert.deepEqual(checkExchange(contract, x), { key, errors: [] }, `${x.method} ${x.target}`);
  }
});

test('drift is caught', () => {
  const cases = [
    ['members out of order',
      exchange('GET', '/api/v1/auth/me', 200, JSON_TYPE, '{"id":7,"email":"a@b.test"}\n'),
      /members in the order id, email/],
    ['an extra member', exchange('GET', '/api/v1/requests/bounds', 200, JSON_TYPE,
      bounds(',"secret":1')), /must NOT have additional properties/],
    ['a status as a plain text',
      exchange('GET', '/api/v1/requests/bounds', 200, JSON_TYPE,
        bounds().replace(status('approved'), '"approved"')), /must be object/],
    ['a charset on JSON', exchange('GET', '/api/v1/auth/me', 200,
      'application/json; charset=utf-8', '{"email":"a@b.test","id":7}\n'), /content type/],
    ['no line feed after JSON',
      exchange('GET', '/api/v1/auth/me', 200, JSON_TYPE, '{"email":"a@b.test","id":7}'),
      /exactly one line feed/],
    ['an unescaped ampersand',
      exchange('GET', '/api/v1/auth/me', 200, JSON_TYPE, '{"email":"a&b.test","id":7}\n'),
      /escapes/],
    ['an undocumented status',
      exchange('POST', '/api/v1/auth/register', 409, JSON_TYPE, '{"error":"taken"}\n'),
      /does not document status 409/],
    ['a JSON answer from a role guard', exchange('GET', '/api/v1/moderation/requests/pending',
      403, JSON_TYPE, '{"error":"forbidden"}\n'), /content type/],
    ['a 404 of a route answered as JSON', exchange('GET', '/api/v1/admin', 404, JSON_TYPE,
      '{"error":"not found"}\n'), /content type/],
    ['a missing Allow method', exchange('DELETE', '/api/v1/users/me', 405, '', '', ['GET']),
      /Allow/],
    ['a body on a 405', exchange('PUT', '/health', 405, TEXT_TYPE, 'no\n', ['GET']),
      /no body/],
    ['a served HEAD', exchange('HEAD', '/health', 200, TEXT_TYPE, ''), /expected 405/],
    ['a changed error message', exchange('GET', '/api/v1/requests/abc', 400, JSON_TYPE,
      '{"error":"bad request id"}\n'), /must be equal to constant/],
    ['a wrong message constant', exchange('POST', '/api/v1/auth/logout', 200, JSON_TYPE,
      '{"message":"bye"}\n'), /must be equal to constant/],
    ['a timestamp that is no date-time', exchange('GET', '/api/v1/requests/bounds', 200,
      JSON_TYPE, bounds().replace('2025-01-31T08:05:09.123456+01:00', 'yesterday')),
    /must match format "date-time"/],
  ];
  for (const [name, x, message] of cases) {
    const { errors } = checkExchange(contract, x);
    assert.match(errors.join('; '), message, name);
  }
});

test('a log fails the check when it drifts, misses a documented answer or is empty', () => {
  const dir = mkdtempSync(join(tmpdir(), 'contract-check-'));
  try {
    const health = JSON.stringify(exchange('GET', '/health', 200, TEXT_TYPE, 'OK'));
    const drifted = JSON.stringify(exchange('GET', '/health', 200, TEXT_TYPE, 'ok'));
    const cases = [
      ['only /health', [health], /not met by any answer: GET \/api\/v1\/auth\/me 200/],
      ['a drifted answer', [health, drifted], /drift: GET \/health -> 200/],
      ['no answer at all', [], /0 answers checked/],
    ];
    for (const [name, lines, message] of cases) {
      const log = join(dir, 'answers.jsonl');
      writeFileSync(log, lines.map((l) => `${l}\n`).join(''));
      const run = spawnSync(process.execPath,
        [fileURLToPath(new URL('./check-answers.mjs', import.meta.url)), documentPath, log],
        { encoding: 'utf8' });
      assert.equal(run.status, 1, name);
      assert.match(run.stdout + run.stderr, message, name);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("the document's examples are valid against their schemas, members in order", () => {
  assert.deepEqual(exampleErrors(contract, new Map()), []);
});

// A route with a result, an error and a text answer; the answers recorded
// for it decide which examples drifted.
const fixture = (result, error, text) => loadContract(`
openapi: 3.1.0
info: {title: fixture, version: '1'}
x-router-answers:
  notFound: {$ref: '#/components/responses/Text'}
paths:
  /things/{id}/accept:
    post:
      responses:
        '200':
          description: accepted
          content:
            application/json:
              schema: {$ref: '#/components/schemas/Result'}
              example: ${JSON.stringify(result)}
        '400':
          description: refused
          content:
            application/json:
              schema: {$ref: '#/components/schemas/Error'}
              example: ${JSON.stringify(error)}
components:
  responses:
    Text:
      description: a text
      content:
        text/plain; charset=utf-8:
          schema: {type: string}
          example: ${JSON.stringify(text)}
  schemas:
    Error:
      type: object
      additionalProperties: false
      properties: {error: {type: string}}
    Result:
      type: object
      additionalProperties: false
      properties:
        message: {type: string}
        id: {type: integer}
        success: {type: boolean}
        at: {type: string}
`);

test('an example drifts when it shows what no answer gave', () => {
  const answers = (result, errors) => new Map([
    ['POST /things/{id}/accept 200', [1, 2].map((id) => ({ content_type: JSON_TYPE,
      body: `{"message":"${result}","id":${id},"success":true,"at":"2027-01-02T06:52:33Z"}\n` }))],
    ['POST /things/{id}/accept 400', errors.map((e) => ({ content_type: JSON_TYPE,
      body: `${JSON.stringify({ error: e })}\n` }))],
    ['router notFound', [{ content_type: TEXT_TYPE, body: '404 page not found\n' }]],
  ]);
  const result = { message: 'Accepted', id: 7, success: true, at: '2025-01-31T08:05:09Z' };
  const cases = [
    ['as given (ids and times differ)', result, { error: 'bad id' }, '404 page not found\n',
      ['Accepted', ['bad id']], null],
    ['a wrapped error with another cause', result, { error: 'failed to find: timeout' },
      '404 page not found\n', ['Accepted', ['failed to find: connection refused']], null],
    ['another message', { ...result, message: 'Accepted successfully' }, { error: 'bad id' },
      '404 page not found\n', ['Accepted', ['bad id']],
    /message is "Accepted successfully"; every answer gave "Accepted"/],
    ['an error no answer gave', result, { error: 'comment is required' },
      '404 page not found\n', ['Accepted', ['bad id', 'bad body']],
    /error "comment is required" is none of the answers given \("bad id", "bad body"\)/],
    ['another text', result, { error: 'bad id' }, 'not found\n', ['Accepted', ['bad id']],
      /"not found\\n" is no answer given/],
    ['members out of order', { id: 7, message: 'Accepted', success: true },
      { error: 'bad id' }, '404 page not found\n', ['Accepted', ['bad id']],
    /members in the order id, message/],
    ['an example its schema refuses', { ...result, success: 'yes' }, { error: 'bad id' },
      '404 page not found\n', ['Accepted', ['bad id']], /\/success must be boolean/],
  ];
  for (const [name, example, error, text, [message, errors], expected] of cases) {
    const found = exampleErrors(fixture(example, error, text), answers(message, errors));
    if (expected) assert.match(found.join('; '), expected, name);
    else assert.deepEqual(found, [], name);
  }
});
