// The example front end: signs in, places help requests on the map, runs
// both map searches and follows the caller's live updates against a Kestrova
// API on another origin. The API must
// list this page's origin in CORS_ALLOWED_ORIGINS, or the browser refuses to
// hand its answers to the page.
"use strict";

const $ = (id) => document.getElementById(id);
const TOKEN_KEY = "kestrova.accessToken";
const EMAIL_KEY = "kestrova.email";

// The API's base URL: ?api=... first, then the last one used, then the
// address scripts/run serves on.
const apiInput = $("api");
apiInput.value =
  new URLSearchParams(location.search).get("api") ??
  localStorage.getItem("kestrova.api") ??
  "http://127.0.0.1:8080";
// Kept for the pages the mails' links open, which carry no ?api=.
localStorage.setItem("kestrova.api", apiInput.value);
apiInput.addEventListener("change", () => {
  localStorage.setItem("kestrova.api", apiInput.value);
  loadRequestTypes();
});

function apiURL(path) {
  return apiInput.value.replace(/\/+$/, "") + "/api/v1" + path;
}

class ApiError extends Error {
  constructor(message, state) {
    super(message);
    this.state = state;
  }
}

// One call of the API. A call the browser does not let the page read (the
// API does not allow this origin, or is not reachable at all) rejects before
// any status is known; that is reported as "blocked".
async function api(method, path, { body, auth = true } = {}) {
  const headers = {};
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
  }
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (auth && token) {
    headers.Authorization = `Bearer ${token}`;
  }
  const url = apiURL(path);
  let response;
  try {
    response = await fetch(url, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    throw new ApiError(
      `blocked: no readable answer from ${url}; is the API running and does ` +
        `CORS_ALLOWED_ORIGINS list ${location.origin}?`,
      "blocked",
    );
  }
  const text = await response.text();
  let value = null;
  try {
    value = text ? JSON.parse(text) : null;
  } catch {
    // A plain-text error answer: shown as it is below.
  }
  if (!response.ok) {
    if (response.status === 401 && auth) {
      signedOut();
    }
    const message = value?.error ?? (text.trim() || response.statusText);
    throw new ApiError(`${response.status}: ${message}`, "error");
  }
  return value;
}

function show(id, state, message) {
  const element = $(id);
  element.dataset.state = state;
  element.textContent = message;
}

// Runs one user action, showing "working" meanwhile and the outcome after.
async function act(statusId, work) {
  show(statusId, "working", "working…");
  try {
    show(statusId, "ok", await work());
  } catch (error) {
    show(statusId, error.state ?? "error", error.message);
  }
}

// --- account --------------------------------------------------------------

function signedIn(auth) {
  sessionStorage.setItem(TOKEN_KEY, auth.access_token);
  sessionStorage.setItem(EMAIL_KEY, auth.user.email);
  $("who").textContent = `signed in as ${auth.user.email}`;
  followEvents();
}

function signedOut() {
  sessionStorage.removeItem(TOKEN_KEY);
  sessionStorage.removeItem(EMAIL_KEY);
  $("who").textContent = "not signed in";
  stopEvents();
}

function credentials() {
  return { email: $("email").value.trim(), password: $("password").value };
}

$("account-form").addEventListener("submit", (event) => {
  event.preventDefault();
  act("account-status", async () => {
    const auth = await api("POST", "/auth/login", { body: credentials(), auth: false });
    signedIn(auth);
    return `logged in as ${auth.user.first_name} ${auth.user.last_name}`;
  });
});

$("register").addEventListener("click", () => {
  act("account-status", async () => {
    const body = {
      ...credentials(),
      first_name: $("first-name").value.trim(),
      last_name: $("last-name").value.trim(),
    };
    if (point) {
      body.latitude = point.lat;
      body.longitude = point.lon;
    }
    const auth = await api("POST", "/auth/register", { body, auth: false });
    signedIn(auth);
    return `registered and signed in as ${auth.user.email}`;
  });
});

// A reset link goes to the address if it has an account; the answer is the
// same either way. Only the e-mail is needed.
$("forgot-password").addEventListener("click", () => {
  act("account-status", async () => {
    const email = $("email").value.trim();
    if (!email) {
      throw new ApiError("enter your e-mail first", "error");
    }
    const answer = await api("POST", "/auth/forgot-password", { body: { email }, auth: false });
    return answer.message;
  });
});

$("resend-verification").addEventListener("click", () => {
  act("account-status", async () => (await api("POST", "/auth/verify-email/resend")).message);
});

$("logout").addEventListener("click", () => {
  // The access token stays valid until it expires; the page forgets it.
  signedOut();
  show("account-status", "ok", "signed out");
});

// --- map and point ----------------------------------------------------------

let point = null;

const map = new KestrovaMap($("map"), {
  lat: 52.52,
  lon: 13.405,
  lonSpan: 0.4,
  onPick: (picked) => setPoint(picked.lat, picked.lon),
  onMove: (b) => {
    $("view").textContent =
      `${b.minLat.toFixed(4)}, ${b.minLon.toFixed(4)} – ${b.maxLat.toFixed(4)}, ${b.maxLon.toFixed(4)}`;
  },
});

function radius() {
  const value = Number($("radius").value);
  return Number.isFinite(value) && value > 0 ? value : 5000;
}

function setPoint(lat, lon) {
  point = { lat, lon };
  $("lat").value = lat.toFixed(6);
  $("lon").value = lon.toFixed(6);
  map.setPoint(lat, lon, radius());
}

for (const id of ["lat", "lon"]) {
  $(id).addEventListener("change", () => {
    const lat = Number($("lat").value);
    const lon = Number($("lon").value);
    if ($("lat").value !== "" && $("lon").value !== "" && Number.isFinite(lat) && Number.isFinite(lon)) {
      point = { lat, lon };
      map.setPoint(lat, lon, radius());
    }
  });
}
$("radius").addEventListener("change", () => point && map.setPoint(point.lat, point.lon, radius()));

for (const button of document.querySelectorAll("[data-pan]")) {
  const [dx, dy] = button.dataset.pan.split(",").map(Number);
  button.addEventListener("click", () => map.pan(dx, dy));
}
for (const button of document.querySelectorAll("[data-zoom]")) {
  button.addEventListener("click", () => map.zoom(Number(button.dataset.zoom)));
}

// --- help requests ----------------------------------------------------------

async function loadRequestTypes() {
  const select = $("type");
  try {
    const types = await api("GET", "/request-types", { auth: false });
    select.replaceChildren(
      ...types.map((type) => new Option(type.name, String(type.id))),
    );
    show("create-status", "", "");
  } catch (error) {
    select.replaceChildren();
    show("create-status", error.state, `request types: ${error.message}`);
  }
}

$("create-form").addEventListener("submit", (event) => {
  event.preventDefault();
  act("create-status", async () => {
    const body = {
      request_type_id: Number($("type").value),
      title: $("title").value.trim(),
      description: $("description").value.trim(),
      latitude: Number($("lat").value),
      longitude: Number($("lon").value),
      urgency: $("urgency").value,
    };
    const address = $("address").value.trim();
    if (address) {
      body.address = address;
    }
    const created = await api("POST", "/requests", { body });
    refreshMine();
    return `created request #${created.id} "${created.title}" (${created.status.request_status})`;
  });
});

function showResults(rows, describe) {
  const list = $("results");
  list.replaceChildren(
    ...rows.map((row) => {
      const item = document.createElement("li");
      item.dataset.id = row.id;
      const title = document.createElement("strong");
      title.textContent = row.title;
      const meta = document.createElement("div");
      meta.className = "meta";
      meta.textContent = describe(row);
      item.append(title, meta);
      return item;
    }),
  );
  map.setMarkers(rows.map((row) => ({ lat: row.latitude, lon: row.longitude, title: row.title, found: true })));
}

function requireToken() {
  if (!sessionStorage.getItem(TOKEN_KEY)) {
    throw new ApiError("log in first", "error");
  }
}

$("search-nearby").addEventListener("click", () => {
  act("search-status", async () => {
    requireToken();
    if (!point) {
      throw new ApiError("click the map to place the point first", "error");
    }
    const query = new URLSearchParams({ lat: point.lat, lon: point.lon, radius: radius(), limit: 50 });
    const rows = await api("GET", `/requests/nearby?${query}`);
    showResults(rows, (row) =>
      `${Math.round(row.distance_meters)} m · ${row.request_type_name} · ${row.urgency ?? "no urgency"}`,
    );
    return `${rows.length} request(s) within ${radius()} m of the point`;
  });
});

$("search-bounds").addEventListener("click", () => {
  act("search-status", async () => {
    requireToken();
    const b = map.bounds();
    const query = new URLSearchParams({
      min_lon: b.minLon, min_lat: b.minLat, max_lon: b.maxLon, max_lat: b.maxLat,
    });
    const rows = await api("GET", `/requests/bounds?${query}`);
    showResults(rows, (row) => `${row.request_type_name} · ${row.status.request_status}`);
    return `${rows.length} request(s) in the visible map`;
  });
});

// --- live updates -----------------------------------------------------------
//
// The browser's EventSource cannot send the bearer token, and a token does
// not belong in a URL: the stream is read with fetch, which sends the
// Authorization header, and taken apart here. After the stream ends (the
// token expired, the instance stopped, the network dropped) the page waits
// the retry the server gave, reloads its list and opens the stream again.

let live = null; // the AbortController of the stream being followed

function stopEvents() {
  live?.abort();
  live = null;
  $("events").replaceChildren();
  $("my-requests").replaceChildren();
  show("live-status", "", "");
}

// One server-sent event block, as fields.
function parseEvent(block) {
  const event = { data: [] };
  for (const line of block.split("\n")) {
    if (line.startsWith(":")) {
      continue; // a comment (keep-alive)
    }
    const colon = line.indexOf(":");
    const name = colon < 0 ? line : line.slice(0, colon);
    const value = colon < 0 ? "" : line.slice(colon + 1).replace(/^ /, "");
    if (name === "data") {
      event.data.push(value);
    } else {
      event[name] = value;
    }
  }
  event.data = event.data.join("\n");
  return event;
}

async function refreshMine() {
  if (!sessionStorage.getItem(TOKEN_KEY)) {
    return;
  }
  const rows = await api("GET", "/requests/my?limit=50");
  $("my-requests").replaceChildren(
    ...rows.map((row) => {
      const item = document.createElement("li");
      item.dataset.id = row.id;
      item.dataset.status = row.status.request_status;
      item.textContent = `#${row.id} ${row.title}: ${row.status.request_status}`;
      return item;
    }),
  );
}

function describeEvent(kind, data) {
  switch (kind) {
    case "request.status":
      return `request #${data.request_id} is now ${data.status}`;
    case "response.created":
      return `a volunteer responded to request #${data.request_id} (response #${data.response_id})`;
    case "response.accepted":
      return `your response #${data.response_id} to request #${data.request_id} was accepted`;
    case "moderation.pending":
      return `request #${data.request_id} waits for moderation`;
    case "moderation.decided":
      return `request #${data.request_id} was ${data.status} by a moderator`;
    default:
      return `${kind} ${JSON.stringify(data)}`;
  }
}

// How many of the latest events "What happened" shows.
const kEventsShown = 50;

function onEvent(event) {
  if (event.event === "reset") {
    refreshMine().catch(() => {});
    return;
  }
  let data = {};
  try {
    data = JSON.parse(event.data);
  } catch {
    return;
  }
  const item = document.createElement("li");
  item.dataset.kind = event.event;
  item.dataset.request = data.request_id;
  // The time shows before the text (style.css), not in it.
  item.dataset.time = new Date().toLocaleTimeString();
  item.textContent = describeEvent(event.event, data);
  // Newest first, and only the latest ones.
  const list = $("events");
  list.prepend(item);
  while (list.children.length > kEventsShown) {
    list.lastElementChild.remove();
  }
  if (event.event === "request.status" || event.event === "response.created") {
    refreshMine().catch(() => {});
  }
}

async function followEvents() {
  live?.abort();
  const controller = new AbortController();
  live = controller;
  let retry = 3000;
  while (live === controller) {
    const token = sessionStorage.getItem(TOKEN_KEY);
    if (!token) {
      return;
    }
    try {
      const response = await fetch(apiURL("/events"), {
        headers: { Authorization: `Bearer ${token}`, Accept: "text/event-stream" },
        cache: "no-store",
        signal: controller.signal,
      });
      if (response.status === 401) {
        signedOut();
        return;
      }
      if (!response.ok) {
        throw new Error(`${response.status} ${response.statusText}`);
      }
      show("live-status", "ok", "live");
      // What changed while the page was not listening.
      await refreshMine();
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffer = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) {
          break;
        }
        buffer += value.replace(/\r\n?/g, "\n");
        for (let end; (end = buffer.indexOf("\n\n")) >= 0; ) {
          const event = parseEvent(buffer.slice(0, end));
          buffer = buffer.slice(end + 2);
          if (/^\d+$/.test(event.retry ?? "")) {
            retry = Number(event.retry);
          }
          if (event.event) {
            onEvent(event);
          }
        }
      }
    } catch (error) {
      if (controller.signal.aborted) {
        return;
      }
      show("live-status", "error", `live updates: ${error.message}`);
    }
    if (live !== controller) {
      return;
    }
    show("live-status", "working", "reconnecting…");
    await new Promise((resolve) => setTimeout(resolve, retry));
  }
}

// --- start ------------------------------------------------------------------

const savedEmail = sessionStorage.getItem(EMAIL_KEY);
if (sessionStorage.getItem(TOKEN_KEY) && savedEmail) {
  $("who").textContent = `signed in as ${savedEmail}`;
  followEvents();
}
loadRequestTypes();
