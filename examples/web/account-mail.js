// The two pages the account mails link to: /verify-email?token=… verifies
// the address at once; /reset-password?token=… asks for the new password
// and sets it. They call the API the main page last used (its base URL is
// kept in this origin's local storage), or the one named by ?api=...
"use strict";

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const token = params.get("token") ?? "";
const apiBase = (
  params.get("api") ??
  localStorage.getItem("kestrova.api") ??
  "http://127.0.0.1:8080"
).replace(/\/+$/, "");

function show(state, message) {
  const element = $("status");
  element.dataset.state = state;
  element.textContent = message;
}

// POSTs body to the API and gives the answer's message, or throws its error.
async function post(path, body) {
  let response;
  try {
    response = await fetch(`${apiBase}/api/v1${path}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
  } catch {
    throw new Error(`blocked: no readable answer from ${apiBase}; does CORS_ALLOWED_ORIGINS list ${location.origin}?`);
  }
  const value = await response.json().catch(() => null);
  if (!response.ok) {
    throw new Error(`${response.status}: ${value?.error ?? response.statusText}`);
  }
  return value?.message ?? "";
}

// Takes the token out of the address bar, so it stays out of the history
// and of anything the page links to.
history.replaceState(null, "", location.pathname);

async function verifyEmail() {
  if (!token) {
    show("error", "this link holds no token");
    return;
  }
  show("working", "verifying…");
  try {
    show("ok", await post("/auth/verify-email", { token }));
  } catch (error) {
    show("error", error.message);
  }
}

function resetPassword() {
  if (!token) {
    show("error", "this link holds no token");
    $("reset-form").hidden = true;
    return;
  }
  $("reset-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const password = $("password").value;
    if (password !== $("password-again").value) {
      show("error", "the two passwords differ");
      return;
    }
    show("working", "working…");
    try {
      show("ok", await post("/auth/reset-password", { token, password }));
      $("reset-form").hidden = true;
    } catch (error) {
      show("error", error.message);
    }
  });
}

if (document.body.dataset.page === "verify-email") {
  verifyEmail();
} else {
  resetPassword();
}
