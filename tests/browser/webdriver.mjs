// The few WebDriver commands the browser test needs, spoken to chromedriver
// over loopback HTTP.
import { spawn } from "node:child_process";

import { freePort, request, sleep } from "./http_json.mjs";

export class Driver {
  // Starts chromedriver on a free port and waits (bounded) until it is ready.
  static async start(binary, logFile) {
    const port = await freePort();
    const child = spawn(binary, [`--port=${port}`, `--log-path=${logFile}`], { stdio: "ignore" });
    const driver = new Driver(child, `http://127.0.0.1:${port}`);
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline) {
      if (child.exitCode !== null) {
        break;
      }
      try {
        const status = await driver.call("GET", "/status", undefined, 2000);
        if (status.ready) {
          return driver;
        }
      } catch {
        // Not listening yet.
      }
      await sleep(100);
    }
    driver.stop();
    throw new Error("chromedriver did not become ready");
  }

  constructor(child, base) {
    this.child = child;
    this.base = base;
  }

  async call(method, path, body, timeoutMs = 30000) {
    const res = await request(this.base + path, { method, body, timeoutMs });
    if (res.json === undefined) {
      throw new Error(`${method} ${path}: ${res.status} ${res.text}`);
    }
    if (res.status !== 200) {
      throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(res.json.value)}`);
    }
    return res.json.value;
  }

  async newSession(chromium, args) {
    const value = await this.call("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          browserName: "chrome",
          "goog:chromeOptions": { binary: chromium, args },
          timeouts: { script: 15000, pageLoad: 15000, implicit: 0 },
        },
      },
    });
    return new Session(this, `/session/${value.sessionId}`);
  }

  stop() {
    if (this.child.exitCode === null) {
      this.child.kill("SIGTERM");
    }
  }
}

export class Session {
  constructor(driver, path) {
    this.driver = driver;
    this.path = path;
  }

  cmd(method, path, body) {
    return this.driver.call(method, this.path + path, body);
  }

  navigate(url) {
    return this.cmd("POST", "/url", { url });
  }

  script(source, ...args) {
    return this.cmd("POST", "/execute/sync", { script: source, args });
  }

  async find(selector) {
    const value = await this.cmd("POST", "/element", { using: "css selector", value: selector });
    // The reference's one key is the protocol's fixed element identifier.
    return Object.values(value)[0];
  }

  async type(selector, text) {
    const id = await this.find(selector);
    await this.cmd("POST", `/element/${id}/clear`, {});
    await this.cmd("POST", `/element/${id}/value`, { text });
  }

  async click(selector) {
    const id = await this.find(selector);
    await this.cmd("POST", `/element/${id}/click`, {});
  }

  // Polls the page until fn(...args) returns a truthy value, at most timeoutMs.
  async waitFor(what, source, timeoutMs = 15000, ...args) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
      last = await this.script(source, ...args);
      if (last) {
        return last;
      }
      await sleep(100);
    }
    throw new Error(`timed out waiting for ${what}`);
  }

  async screenshot() {
    return Buffer.from(await this.cmd("GET", "/screenshot"), "base64");
  }

  async close() {
    try {
      await this.cmd("DELETE", "");
    } catch {
      // The browser is gone already.
    }
  }
}
