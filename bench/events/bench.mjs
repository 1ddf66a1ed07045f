// The live-events benchmark (bench/events.sh): many open streams on one
// instance (the holder), changes at a fixed rate through another (the
// writer), and what the streams' clients received counted against the
// events table: lost and duplicated deliveries, and the lag from each
// event's transaction to its arrival at each client.
//
//   node bench.mjs HOLDER_URL WRITER_URL DATABASE_URL HOLDER_PID STREAMS USERS RATE SECONDS
import http from "node:http";
import { spawnSync } from "node:child_process";
import fs from "node:fs";

const [holder, writer, databaseURL, holderPid, streamsArg, usersArg, rateArg, secondsArg] =
  process.argv.slice(2);
const STREAMS = Number(streamsArg);
const USERS = Number(usersArg);
const RATE = Number(rateArg);
const SECONDS = Number(secondsArg);
const VOLUNTEERS = Math.ceil((RATE * SECONDS) / USERS) + 1;
const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function sql(text) {
  const r = spawnSync("psql", [databaseURL, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", text],
    { encoding: "utf8", maxBuffer: 1 << 28 });
  if (r.status !== 0) throw new Error(r.stderr);
  return r.stdout.trim();
}

function call(base, method, path, body, token) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : JSON.stringify(body);
    const headers = {};
    if (payload !== undefined) {
      headers["Content-Type"] = "application/json";
      headers["Content-Length"] = Buffer.byteLength(payload);
    }
    if (token) headers.Authorization = `Bearer ${token}`;
    const req = http.request(`${base}/api/v1${path}`, { method, headers, agent, timeout: 30000 }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        const text = Buffer.concat(chunks).toString();
        resolve({ status: res.statusCode, json: text ? JSON.parse(text) : null });
      });
    });
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", reject);
    req.end(payload);
  });
}

async function inParallel(count, width, work) {
  let next = 0;
  const results = new Array(count);
  await Promise.all(Array.from({ length: width }, async () => {
    for (let i; (i = next++) < count;) results[i] = await work(i);
  }));
  return results;
}

const run = Date.now().toString(36);
async function register(kind, i) {
  const r = await call(writer, "POST", "/auth/register", {
    email: `bench-${kind}-${run}-${i}@example.org`, password: "correct horse battery",
    first_name: kind, last_name: String(i) });
  if (r.status !== 201) throw new Error(`register ${r.status}`);
  return { id: r.json.user.id, token: r.json.access_token };
}

function rss() {
  const status = fs.readFileSync(`/proc/${holderPid}/status`, "utf8");
  return Number(status.match(/VmRSS:\s+(\d+)/)[1]) * 1024;
}

// ---- Setup: requesters with an approved request each, and volunteers ----
let t = now();
const users = await inParallel(USERS, 32, (i) => register("requester", i));
const volunteers = await inParallel(VOLUNTEERS, 32, (i) => register("volunteer", i));
const typeID = Number(sql("SELECT id FROM request_types WHERE is_active LIMIT 1"));
const requests = await inParallel(USERS, 32, async (i) => {
  const r = await call(writer, "POST", "/requests", {
    request_type_id: typeID, title: `bench ${i}`, description: "events benchmark",
    latitude: -50 + (i % 100) / 100, longitude: -130 + Math.floor(i / 100) / 100, address: "sea" },
  users[i].token);
  if (r.status !== 201) throw new Error(`create ${r.status}`);
  return r.json.id;
});
sql(`UPDATE requests SET status = 'approved' WHERE id BETWEEN ${Math.min(...requests)} AND ${Math.max(...requests)} AND title LIKE 'bench %'`);
console.log(`setup: ${USERS} requesters, ${VOLUNTEERS} volunteers, ${USERS} requests in ${((now() - t) / 1000).toFixed(1)} s`);
const rssBefore = rss();

// ---- Streams: STREAMS over the USERS, each counting what it receives ----
// received[stream] = Map(event id -> [arrival ms, times])
const streams = [];
let opened = 0;
let failed = 0;
function openStream(s, user) {
  return new Promise((resolve) => {
    const state = { user, received: new Map(), ended: false };
    streams[s] = state;
    const req = http.get(`${holder}/api/v1/events`, {
      headers: { Authorization: `Bearer ${users[user].token}`, Accept: "text/event-stream" },
      agent: false,
    }, (res) => {
      if (res.statusCode !== 200) { failed++; res.resume(); resolve(); return; }
      let buffer = "";
      let first = true;
      res.setEncoding("utf8");
      res.on("data", (chunk) => {
        const at = now();
        if (first) { first = false; opened++; resolve(); }
        buffer += chunk;
        for (let end; (end = buffer.indexOf("\n\n")) >= 0;) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          if (!block.startsWith("id: ")) continue;
          // The event's id leads its own, before any "." or "@".
          const id = parseInt(block.slice(4, block.indexOf("\n")), 10);
          const seen = state.received.get(id);
          if (seen) seen[1]++; else state.received.set(id, [at, 1]);
        }
      });
      res.on("end", () => { state.ended = true; });
    });
    req.on("error", () => { state.ended = true; failed++; resolve(); });
  });
}
t = now();
// OPEN_AT_ONCE=1 opens every stream at once rather than 256 at a time.
await inParallel(STREAMS, process.env.OPEN_AT_ONCE === "1" ? STREAMS : 256, (s) => openStream(s, s % USERS));
console.log(`streams: ${opened} open, ${failed} failed, in ${((now() - t) / 1000).toFixed(1)} s`);
const startID = Number(sql("SELECT coalesce(max(id), 0) FROM events"));
await sleep(1000);
const rssIdle = rss();

// ---- Changes: RATE responses a second through the writer ----
let peakRSS = rssIdle;
const sampler = setInterval(() => { peakRSS = Math.max(peakRSS, rss()); }, 250);
let sent = 0;
let refused = 0;
const inFlight = new Set();
const tick = 10;
const perTick = RATE * tick / 1000;
const changeStart = now();
for (let k = 0; k < (SECONDS * 1000) / tick; k++) {
  for (let j = 0; j < perTick; j++) {
    const n = sent++;
    const p = call(writer, "POST", `/requests/${requests[n % USERS]}/responses`, {},
      volunteers[Math.floor(n / USERS)].token)
      .then((r) => { if (r.status !== 201) refused++; }, () => { refused++; })
      .finally(() => inFlight.delete(p));
    inFlight.add(p);
  }
  const due = changeStart + (k + 1) * tick;
  await sleep(Math.max(0, due - now()));
}
await Promise.all(inFlight);
const changeSeconds = (now() - changeStart) / 1000;
await sleep(2000);  // the last events on their way
clearInterval(sampler);

// ---- Count against the events table ----
const rows = sql(`SELECT id, recipients[1], (extract(epoch FROM created_at) * 1000)::float8
  FROM events WHERE id > ${startID} AND kind = 'response.created'`).split("\n").filter(Boolean)
  .map((line) => line.split("|").map(Number));
const userIndex = new Map(users.map((u, i) => [u.id, i]));
const byUser = new Map();
for (const [id, recipient, created] of rows) {
  const i = userIndex.get(recipient);
  if (i === undefined) continue;
  if (!byUser.has(i)) byUser.set(i, []);
  byUser.get(i).push([id, created]);
}
let expected = 0;
let lost = 0;
let duplicated = 0;
let unexpected = 0;
const lags = [];
for (const state of streams) {
  if (!state) continue;
  const mine = byUser.get(state.user) ?? [];
  const ids = new Set();
  for (const [id, created] of mine) {
    expected++;
    ids.add(id);
    const seen = state.received.get(id);
    if (!seen) { lost++; continue; }
    if (seen[1] > 1) duplicated += seen[1] - 1;
    lags.push(seen[0] - created);
  }
  for (const id of state.received.keys()) if (id > startID && !ids.has(id)) unexpected++;
}
lags.sort((a, b) => a - b);
const pct = (p) => (lags.length ? lags[Math.min(lags.length - 1, Math.floor(p * lags.length))] : NaN).toFixed(1);
const mib = (bytes) => (bytes / (1 << 20)).toFixed(1);
console.log(`changes: ${sent} sent in ${changeSeconds.toFixed(1)} s (${(sent / changeSeconds).toFixed(0)}/s), ${refused} refused, ${rows.length} events written`);
console.log(`deliveries: ${expected} expected, ${expected - lost} received, ${lost} lost, ${duplicated} duplicated, ${unexpected} to the wrong stream`);
console.log(`lag (transaction start to client, ms): p50 ${pct(0.5)}, p99 ${pct(0.99)}, max ${pct(1)}`);
console.log(`holder RSS: ${mib(rssBefore)} MiB before the streams, ${mib(rssIdle)} MiB with ${opened} idle streams, peak ${mib(peakRSS)} MiB under the changes`);
console.log(`streams ended early: ${streams.filter((s) => s?.ended).length}`);
process.exit(0);
