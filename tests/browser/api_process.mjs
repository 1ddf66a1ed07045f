// The real service binary as a child process on a loopback port, with its
// standard error kept line by line.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { freePort, sleep } from "./http_json.mjs";

export class ApiProcess {
  // Starts the binary with the given extra environment (a value of undefined
  // leaves the variable out) and waits until it listens.
  static async start(binary, env) {
    for (let attempt = 1; attempt <= 5; attempt++) {
      const port = await freePort();
      const api = new ApiProcess(binary, port, env);
      if (await api.waitForLine("Server listening on", 30000)) {
        return api;
      }
      const status = await api.stop();
      // A port taken between the probe and the bind: try another.
      if (!api.lines.some((line) => line.includes("address already in use")) || attempt === 5) {
        throw new Error(`the service did not start (status ${status}):\n${api.lines.join("\n")}`);
      }
    }
  }

  constructor(binary, port, env) {
    this.port = port;
    this.origin = `http://127.0.0.1:${port}`;
    this.lines = [];
    // A fresh working directory, so no .env is read.
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "kestrova-browser-api-"));
    const base = {};
    for (const key of ["PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"]) {
      if (process.env[key] !== undefined) {
        base[key] = process.env[key];
      }
    }
    const childEnv = { ...base, APP_HOST: "127.0.0.1", APP_PORT: String(port), APP_ENV: "test" };
    for (const [key, value] of Object.entries(env)) {
      if (value !== undefined) {
        childEnv[key] = value;
      }
    }
    this.child = spawn(binary, [], { cwd: this.dir, env: childEnv, stdio: ["ignore", "ignore", "pipe"] });
    this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => resolve(code ?? 128 + os.constants.signals[signal])));
    let partial = "";
    this.child.stderr.setEncoding("utf8");
    this.child.stderr.on("data", (chunk) => {
      const parts = (partial + chunk).split("\n");
      partial = parts.pop();
      this.lines.push(...parts);
    });
  }

  async waitForLine(text, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline && this.child.exitCode === null && this.child.signalCode === null) {
      if (this.lines.some((line) => line.includes(text))) {
        return true;
      }
      await sleep(50);
    }
    return this.lines.some((line) => line.includes(text));
  }

  // Access lines "<method> <target> <status>" seen so far.
  accessLines() {
    return this.lines.map((line) => line.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, ""));
  }

  // Stops the service gracefully (bounded) and answers its exit status.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill("SIGTERM");
    }
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 35000);
    const status = await this.exited;
    clearTimeout(timer);
    fs.rmSync(this.dir, { recursive: true, force: true });
    return status;
  }
}
