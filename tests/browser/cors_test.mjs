// The example front end in headless Chromium, served from one loopback
// origin, against the real service on another: with the page's origin in
// CORS_ALLOWED_ORIGINS log-in, creation and both searches work in the page;
// without it the browser refuses every answer to the page. The page also
// follows the caller's live updates through a streaming fetch.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { ApiProcess } from "./api_process.mjs";
import { request } from "./http_json.mjs";
import { serveDirectory } from "./static_server.mjs";
import { Driver } from "./webdriver.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const env = (name) => {
  const value = process.env[name];
  assert.ok(value, `${name} must be set`);
  return value;
};
const apiBinary = env("KESTROVA_API_BINARY");
const databaseURL = env("KESTROVA_TEST_DATABASE_URL");
const outDir = env("KESTROVA_BROWSER_OUT");
const chromium = process.env.CHROMIUM ?? "/usr/bin/chromium";
const chromedriver = process.env.CHROMEDRIVER ?? "/usr/bin/chromedriver";

const chromiumArgs = [
  "--headless=new",
  "--disable-gpu",
  "--disable-dev-shm-usage",
  "--no-first-run",
  "--no-default-browser-check",
  "--disable-extensions",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--window-size=1280,1000",
  // As root (CI) Chromium refuses to start with its sandbox.
  ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
];

const secret = randomBytes(24).toString("hex");
const unique = () => `${Date.now().toString(36)}-${randomBytes(4).toString("hex")}`;
const statusOf = (id) => `const e = document.getElementById(${JSON.stringify(id)});
  return e.dataset.state && e.dataset.state !== "working" ? {state: e.dataset.state, text: e.textContent} : null;`;

let page;
let driver;
const running = new Set();

// Stopped from outside (the runner's time limit): take the children along.
process.on("SIGTERM", () => {
  for (const api of running) {
    api.child.kill("SIGKILL");
  }
  driver?.stop();
  process.exit(1);
});

before(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  page = await serveDirectory(path.join(here, "../../examples/web"));
  driver = await Driver.start(chromedriver, path.join(outDir, "chromedriver.log"));
});

after(async () => {
  driver?.stop();
  page?.server.close();
});

// The service with the given CORS_ALLOWED_ORIGINS (undefined: unset) and one
// browser session on the page pointed at it, for one group of checks.
function withServiceAndBrowser(origins, settings = () => ({})) {
  const ctx = {};
  before(async () => {
    ctx.api = await ApiProcess.start(apiBinary, {
      DATABASE_URL: databaseURL,
      JWT_SECRET: secret,
      CORS_ALLOWED_ORIGINS: typeof origins === "function" ? origins() : origins,
      ...settings(),
    });
    running.add(ctx.api);
    ctx.browser = await driver.newSession(chromium, chromiumArgs);
    ctx.pageURL = `${page.origin}/index.html?api=${encodeURIComponent(ctx.api.origin)}`;
  });
  after(async () => {
    await ctx.browser?.close();
    if (ctx.api) {
      const status = await ctx.api.stop();
      running.delete(ctx.api);
      assert.equal(status, 0, `the service stops cleanly:\n${ctx.api.lines.join("\n")}`);
    }
  });
  return ctx;
}

async function outcome(browser, id) {
  return browser.waitFor(`#${id} to settle`, statusOf(id));
}

async function saveScreenshot(browser, name) {
  await browser.script("window.scrollTo(0, 0)");
  fs.writeFileSync(path.join(outDir, name), await browser.screenshot());
}

// What the service itself answers a cross-origin caller, outside any browser.
async function directHeaders(api, method, origin) {
  const res = await request(`${api.origin}/api/v1/request-types`, {
    method,
    headers: { Origin: origin, "Access-Control-Request-Method": "GET" },
  });
  return { status: res.status, allowOrigin: res.headers["access-control-allow-origin"], vary: res.headers.vary };
}

describe("page origin allowed", { timeout: 90000 }, () => {
  const ctx = withServiceAndBrowser(() => ` , ${page.origin} ,,\thttp://127.0.0.1:1,`);

  it("echoes the allowed origin with Vary: Origin and varies for others too", async () => {
    assert.deepEqual(await directHeaders(ctx.api, "GET", page.origin),
      { status: 200, allowOrigin: page.origin, vary: "Origin" });
    assert.deepEqual(await directHeaders(ctx.api, "OPTIONS", page.origin),
      { status: 204, allowOrigin: page.origin, vary: "Origin" });
    assert.deepEqual(await directHeaders(ctx.api, "OPTIONS", "http://127.0.0.1:2"),
      { status: 204, allowOrigin: undefined, vary: "Origin" });
  });

  it("registers, logs in, creates a request and finds it with both searches", async () => {
    const b = ctx.browser;
    const email = `browser-${unique()}@example.org`;
    const title = `Carry shopping ${unique()}`;
    await b.navigate(ctx.pageURL);
    await b.waitFor("the request types", `return document.querySelectorAll("#type option").length > 0`);

    await b.type("#email", email);
    await b.type("#password", "correct horse battery");
    await b.type("#first-name", "Grace");
    await b.type("#last-name", "Hopper");
    await b.click("#register");
    assert.deepEqual(await outcome(b, "account-status"), { state: "ok", text: `registered and signed in as ${email}` });
    await b.click("#logout");
    await b.click("#login");
    assert.deepEqual(await outcome(b, "account-status"), { state: "ok", text: "logged in as Grace Hopper" });

    // One request typed in about 8.5 km from the centre, one placed by
    // clicking the centre of the map, which also moves the point there.
    const far = `Walk the dog ${unique()}`;
    const near = `Carry shopping ${unique()}`;
    const create = async (title) => {
      await b.type("#title", title);
      await b.type("#description", "Two bags from the corner shop to the third floor");
      await b.click("#create-request");
      const created = await outcome(b, "create-status");
      assert.equal(created.state, "ok", created.text);
      assert.match(created.text, /^created request #\d+ ".*" \(pending_moderation\)$/);
    };
    await b.type("#lat", "52.47");
    await b.type("#lon", "13.50");
    await create(far);
    await b.click("#map");
    await create(near);

    // [title, meta] of each listed request, in the list's order.
    const listed = `return [...document.querySelectorAll("#results li")].map((li) =>
      [li.querySelector("strong").textContent, li.querySelector(".meta").textContent])`;
    await b.click("#search-nearby");
    const nearby = await outcome(b, "search-status");
    assert.equal(nearby.state, "ok", nearby.text);
    assert.match(nearby.text, /^\d+ request\(s\) within 5000 m of the point$/);
    const nearbyRows = new Map(await b.script(listed));
    assert.match(nearbyRows.get(near) ?? "missing", /^0 m · /, "the request at the point");
    assert.ok(!nearbyRows.has(far), "the far request lies outside the radius");

    await b.click("#search-bounds");
    const bounds = await outcome(b, "search-status");
    assert.equal(bounds.state, "ok", bounds.text);
    assert.match(bounds.text, /^\d+ request\(s\) in the visible map$/);
    const boundsTitles = (await b.script(listed)).map(([title]) => title);
    assert.ok(boundsTitles.includes(near) && boundsTitles.includes(far), "both are in the visible map");
    assert.ok(boundsTitles.indexOf(near) < boundsTitles.indexOf(far), "newest first");
    // The map's labels (grid and markers) stay inside it and off each other;
    // every marker names its request when pointed at.
    const crowding = await b.script(`const svg = document.getElementById("map");
      const view = svg.viewBox.baseVal;
      const boxes = [...svg.querySelectorAll("text")].map((t) => ({ text: t.textContent, box: t.getBBox() }));
      const problems = [];
      for (const [i, { text, box }] of boxes.entries()) {
        if (box.x < 0 || box.y < 0 || box.x + box.width > view.width || box.y + box.height > view.height) {
          problems.push("outside: " + text);
        }
        for (const other of boxes.slice(i + 1)) {
          const o = other.box;
          if (box.x < o.x + o.width && o.x < box.x + box.width && box.y < o.y + o.height && o.y < box.y + box.height) {
            problems.push("overlap: " + text + " / " + other.text);
          }
        }
      }
      const markers = [...svg.querySelectorAll("circle.marker")];
      return { problems, markers: markers.length, titled: markers.filter((m) => m.querySelector("title")?.textContent).length };`);
    assert.deepEqual(crowding.problems, [], "map labels");
    assert.ok(crowding.markers >= 2 && crowding.titled === crowding.markers, JSON.stringify(crowding));
    await saveScreenshot(b, "cors-allowed-after-search.png");

    // Each call with a token went through a pre-flight the service allowed.
    const log = ctx.api.accessLines();
    for (const line of ["OPTIONS /api/v1/auth/login 204", "POST /api/v1/auth/login 200",
      "OPTIONS /api/v1/requests 204", "POST /api/v1/requests 201"]) {
      assert.ok(log.some((l) => l.startsWith(line + " ")), `access log has ${line}`);
    }
  });
});

// A user made moderator in the database (no route grants roles).
function makeModerator(userID) {
  const result = spawnSync("psql", [databaseURL, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c",
    `INSERT INTO user_roles (user_id, role_id) SELECT ${Number(userID)}, id FROM roles WHERE name = 'moderator'`],
  { encoding: "utf8", timeout: 10000 });
  assert.equal(result.status, 0, result.stderr);
}

async function registerThroughAPI(api, name) {
  const registered = await request(`${api.origin}/api/v1/auth/register`, {
    method: "POST",
    body: { email: `${name}-${unique()}@example.org`, password: "correct horse battery",
      first_name: name, last_name: "Example" },
  });
  assert.equal(registered.status, 201, registered.text);
  return { id: registered.json.user.id, token: registered.json.access_token };
}

describe("live updates", { timeout: 90000 }, () => {
  const ctx = withServiceAndBrowser(() => page.origin);

  it("shows a status a moderator changes elsewhere and a response that arrives", async () => {
    const b = ctx.browser;
    await b.navigate(ctx.pageURL);
    await b.waitFor("the request types", `return document.querySelectorAll("#type option").length > 0`);
    await b.type("#email", `live-${unique()}@example.org`);
    await b.type("#password", "correct horse battery");
    await b.type("#first-name", "Lin");
    await b.type("#last-name", "Live");
    await b.click("#register");
    const registered = await outcome(b, "account-status");
    assert.equal(registered.state, "ok", registered.text);
    assert.deepEqual(await outcome(b, "live-status"), { state: "ok", text: "live" });

    await b.click("#map");
    await b.type("#title", `Fix a bicycle ${unique()}`);
    await b.type("#description", "The chain came off");
    await b.click("#create-request");
    const created = await outcome(b, "create-status");
    assert.equal(created.state, "ok", created.text);
    const id = Number(created.text.match(/#(\d+)/)[1]);
    const listed = (status) => `return document.querySelector('#my-requests li[data-id="${id}"]')?.dataset.status === ${JSON.stringify(status)}`;
    await b.waitFor("the new request in my list", listed("pending_moderation"));

    // "Another window": a moderator approves through the API.
    const moderator = await registerThroughAPI(ctx.api, "moderator");
    makeModerator(moderator.id);
    const approved = await request(`${ctx.api.origin}/api/v1/moderation/requests/${id}/approve`, {
      method: "POST", body: {}, headers: { Authorization: `Bearer ${moderator.token}` },
    });
    assert.equal(approved.status, 200, approved.text);
    await b.waitFor("the approval in the page", listed("approved"), 5000);
    await b.waitFor("the status event", `return [...document.querySelectorAll("#events li")].some((li) =>
      li.dataset.kind === "request.status" && li.textContent === "request #${id} is now approved")`, 5000);

    const volunteer = await registerThroughAPI(ctx.api, "volunteer");
    const responded = await request(`${ctx.api.origin}/api/v1/requests/${id}/responses`, {
      method: "POST", body: { message: "I have the tools" }, headers: { Authorization: `Bearer ${volunteer.token}` },
    });
    assert.equal(responded.status, 201, responded.text);
    await b.waitFor("the response event", `return [...document.querySelectorAll("#events li")].some((li) =>
      li.dataset.kind === "response.created" && li.dataset.request === "${id}")`, 5000);
    await saveScreenshot(b, "live-updates.png");

    // The stream went through a pre-flight too; it is logged when it ends.
    assert.ok(ctx.api.accessLines().some((l) => l.startsWith("OPTIONS /api/v1/events 204 ")),
      "the stream's pre-flight was answered");
  });
});

// The first column of the first row of a query on the test database.
function sqlValue(query) {
  const result = spawnSync("psql", [databaseURL, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-c", query],
    { encoding: "utf8", timeout: 10000 });
  assert.equal(result.status, 0, result.stderr);
  return result.stdout.trim();
}

// The link of the newest mail of a kind to an address, as the service's
// sender wrote it into mailDir ("…-ID.eml", within 10 s of its row).
function mailedLink(mailDir, email, kind) {
  const id = sqlValue(`SELECT id FROM outbox WHERE recipient = '${email}' AND kind = '${kind}'
    ORDER BY id DESC LIMIT 1`);
  assert.ok(id, `a ${kind} mail to ${email}`);
  const deadline = Date.now() + 10000;
  let message = "";
  while (!message && Date.now() < deadline) {
    const file = fs.readdirSync(mailDir).find((name) => name.endsWith(`-${id}.eml`) && !name.startsWith("."));
    if (file) {
      message = fs.readFileSync(path.join(mailDir, file), "utf8");
    } else {
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 50);
    }
  }
  const link = message.split(/\r?\n/).find((line) => line.startsWith(`${page.origin}/`));
  assert.ok(link, `a link to the page in:\n${message}`);
  return link;
}

describe("account mail pages", { timeout: 90000 }, () => {
  const mailDir = fs.mkdtempSync(path.join(outDir, "mail-"));
  const ctx = withServiceAndBrowser(() => page.origin, () => ({ MAIL_DIR: mailDir, PUBLIC_URL: page.origin }));
  after(() => fs.rmSync(mailDir, { recursive: true, force: true }));

  it("verifies the address, asks for a reset link and sets the new password", async () => {
    const b = ctx.browser;
    const email = `mail-${unique()}@example.org`;
    await b.navigate(ctx.pageURL);
    await b.type("#email", email);
    await b.type("#password", "correct horse battery");
    await b.type("#first-name", "Mae");
    await b.type("#last-name", "Jemison");
    await b.click("#register");
    assert.deepEqual(await outcome(b, "account-status"), { state: "ok", text: `registered and signed in as ${email}` });

    // The page opened by the mail's link verifies at once, and takes the
    // token out of the address bar.
    await b.navigate(mailedLink(mailDir, email, "verify_email"));
    assert.deepEqual(await outcome(b, "status"), { state: "ok", text: "email verified" });
    assert.equal(await b.script("return location.search"), "");
    assert.equal(sqlValue(`SELECT email_verified FROM users WHERE email = '${email}'`), "t");

    await b.navigate(ctx.pageURL);
    await b.type("#email", email);
    await b.click("#forgot-password");
    assert.deepEqual(await outcome(b, "account-status"),
      { state: "ok", text: "if an account exists for this address, a reset link has been sent" });

    await b.navigate(mailedLink(mailDir, email, "password_reset"));
    await b.type("#password", "a brand new password");
    await b.type("#password-again", "a different one");
    await b.click("#reset");
    assert.deepEqual(await outcome(b, "status"), { state: "error", text: "the two passwords differ" });
    await b.type("#password-again", "a brand new password");
    await b.click("#reset");
    assert.deepEqual(await outcome(b, "status"), { state: "ok", text: "password has been reset" });
    await saveScreenshot(b, "password-reset.png");

    const login = await request(`${ctx.api.origin}/api/v1/auth/login`, {
      method: "POST", body: { email, password: "a brand new password" },
    });
    assert.equal(login.status, 200, login.text);
  });
});

// The page with the service not allowing its origin: every call fails in the
// browser, and nothing that needs a pre-flight reaches a handler.
function blockedScenario(name, origins, expectVary) {
  describe(name, { timeout: 90000 }, () => {
    const ctx = withServiceAndBrowser(origins);

    it(expectVary ? "sends Vary: Origin but no allowed origin" : "sends no cross-origin header at all", async () => {
      for (const method of ["GET", "OPTIONS"]) {
        assert.deepEqual(await directHeaders(ctx.api, method, page.origin),
          { status: method === "GET" ? 200 : 204, allowOrigin: undefined, vary: expectVary ? "Origin" : undefined });
      }
    });

    it("blocks log-in, creation and both searches in the page", async () => {
      const b = ctx.browser;
      const email = `blocked-${unique()}@example.org`;
      const title = `Never stored ${unique()}`;
      const registered = await request(`${ctx.api.origin}/api/v1/auth/register`, {
        method: "POST",
        body: { email, password: "correct horse battery", first_name: "Ada", last_name: "Lovelace" },
      });
      assert.equal(registered.status, 201, registered.text);
      const token = registered.json.access_token;

      await b.navigate(ctx.pageURL);
      assert.equal((await outcome(b, "create-status")).state, "blocked", "loading the request types");
      await b.type("#email", email);
      await b.type("#password", "correct horse battery");
      await b.click("#login");
      assert.equal((await outcome(b, "account-status")).state, "blocked", "log-in");

      // With a valid token in the page, the calls that carry it fail the same way.
      await b.script(`sessionStorage.setItem("kestrova.accessToken", arguments[0]);
        sessionStorage.setItem("kestrova.email", arguments[1]);`, token, email);
      await b.navigate(ctx.pageURL);
      await b.click("#map");
      await b.type("#title", title);
      await b.type("#description", "Must not reach the service");
      await b.click("#create-request");
      assert.equal((await outcome(b, "create-status")).state, "blocked", "creation");
      for (const button of ["#search-nearby", "#search-bounds"]) {
        await b.click(button);
        assert.equal((await outcome(b, "search-status")).state, "blocked", button);
      }
      await saveScreenshot(b, `cors-blocked-${name.replace(/\W+/g, "-")}.png`);

      const log = ctx.api.accessLines();
      assert.ok(log.some((l) => l.startsWith("OPTIONS /api/v1/auth/login 204 ")), "the pre-flight was answered");
      for (const refused of ["POST /api/v1/auth/login", "POST /api/v1/requests", "GET /api/v1/requests/"]) {
        assert.ok(!log.some((l) => l.startsWith(refused)), `no ${refused} after the refused pre-flight`);
      }
      const nearby = await request(`${ctx.api.origin}/api/v1/requests/nearby?lat=52.52&lon=13.405&radius=10`, {
        headers: { Authorization: `Bearer ${token}` },
      });
      assert.equal(nearby.status, 200, nearby.text);
      assert.ok(!nearby.json.some((row) => row.title === title), "the request was not created");
    });
  });
}

blockedScenario("another origin allowed", "http://127.0.0.1:1", true);
blockedScenario("setting unset", undefined, false);
