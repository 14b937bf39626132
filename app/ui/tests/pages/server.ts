// Serves the built interface the way the desktop shell does: exact paths from
// dist/, then the path with ".html", then index.html; every answer carries the
// shell's Content-Security-Policy.
import { createServer, type Server } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";

export const CSP = "default-src 'self'; script-src 'self'; style-src 'self'";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".json": "application/json",
};

async function tryRead(root: string, path: string): Promise<Buffer | null> {
  const full = normalize(join(root, path));
  if (!full.startsWith(root + sep)) return null;
  try {
    return await readFile(full);
  } catch {
    return null;
  }
}

export async function serveDist(root: string): Promise<{ url: string; close: () => Promise<void> }> {
  const server: Server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://localhost").pathname);
    const wanted = path === "/" ? "/index.html" : path;
    let served = wanted;
    let body = await tryRead(root, wanted);
    if (!body) {
      served = `${wanted}.html`;
      body = await tryRead(root, served);
    }
    if (!body) {
      served = "/index.html";
      body = await tryRead(root, served);
    }
    if (!body) {
      res.writeHead(500).end("dist is missing");
      return;
    }
    res.writeHead(200, {
      "Content-Type": TYPES[extname(served)] ?? "application/octet-stream",
      "Content-Security-Policy": CSP,
      "Cache-Control": "no-store",
    });
    res.end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  if (!address || typeof address === "string") throw new Error("no port");
  return {
    url: `http://127.0.0.1:${address.port}`,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}
