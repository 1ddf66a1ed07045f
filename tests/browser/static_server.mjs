// Serves the files of one directory, read-only, on 127.0.0.1: the page's own
// origin in the browser test.
import fs from "node:fs/promises";
import http from "node:http";
import path from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

export function serveDirectory(root) {
  const base = path.resolve(root);
  const server = http.createServer(async (req, res) => {
    try {
      const { pathname } = new URL(req.url, "http://127.0.0.1");
      let file = path.resolve(base, "." + decodeURIComponent(pathname));
      if (req.method !== "GET" || !(file === base || file.startsWith(base + path.sep))) {
        throw new Error("not served");
      }
      // A folder is served by its index.html, as static servers do.
      if ((await fs.stat(file)).isDirectory()) {
        file = path.join(file, "index.html");
      }
      const body = await fs.readFile(file);
      res.writeHead(200, {
        "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream",
        "Cache-Control": "no-store",
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}
