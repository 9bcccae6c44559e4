// The dashboard's trace detail as its lists grow: Debian's chromium (driven by the
// playwright-core of tests/browser) loads the page from `vembra-collector api` over an empty
// database, then hands renderTraceDetail answers shaped like GET /api/v1/traces/{id} with 100
// to 100,000 queries. Per size it prints the median of 3 runs of JSON.parse of the answer text,
// the page's render with its forced layout, and the time to the next painted frame.
//
// Usage: node bench/detail_render.mjs [build-dir]   (npm ci in tests/browser first)
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const build = path.resolve(process.argv[2] || path.join(here, "../build"));
const bin = path.join(build, "vembra-collector");
const { chromium } = await import(path.join(here, "../tests/browser/node_modules/playwright-core/index.mjs"));

const port = await new Promise((resolve) => {
  const s = net.createServer().listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const work = fs.mkdtempSync(path.join(os.tmpdir(), "vembra-render-"));
const api = spawn(bin, ["api", "-s", path.join(work, "t.db"), "-addr", `127.0.0.1:${port}`], { stdio: "ignore" });
const origin = `http://127.0.0.1:${port}`;
for (let i = 0; ; i++) {
  try { if ((await fetch(origin + "/api/v1/auth/status")).ok) break; } catch { /* not yet */ }
  if (i > 100) throw new Error("api did not start");
  await new Promise((r) => setTimeout(r, 50));
}

// An answer of the detail endpoint with n queries of about the generator's shape (SQL of 60 to
// 140 characters, backtraces of `frames` frames) and `others` HTTP calls (with backtraces of
// the same depth), marks, errors and components.
function answer(n, frames, others = 0) {
  const bt = () => Array.from({ length: frames }, (_, k) => ({ f: `/var/www/site/wp-content/plugins/p${k}/Class${k}.php`, l: 100 + k }));
  const list = (make) => (others ? Array.from({ length: others }, (_, i) => make(i)) : null);
  const queries = [];
  for (let i = 0; i < n; i++) {
    const sql = `SELECT option_value FROM wp_options WHERE option_name = 'opt_${i}' ` + "AND autoload = 'yes' ".repeat(i % 5);
    queries.push({ sql, fingerprint: "SELECT option_value FROM wp_options WHERE option_name = ?", duration_ms: 0.1 + (i % 97) / 10,
      offset_ms: i * 0.01, affected_rows: i % 3, source: i % 2 ? "pdo" : "mysqli",
      backtrace: bt() });
  }
  return JSON.stringify({ id: 1, vembra_id: "big", timestamp: Math.floor(Date.now() / 1000), uid: 1001, username: "web",
    host: "shop.example.com", method: "GET", uri: "/big", uri_fingerprint: "/big", status: 200, duration_ms: 30000,
    cpu_user_ms: 9000, cpu_sys_ms: 500, memory_peak_mb: 256, db_count: Math.min(n, 65535), db_ms: 20000, http_count: 0,
    http_ms: 0, file_count: 0, file_ms: 0, redis_count: 0, redis_ms: 0, wp: 1, n1: 1, level: "full", profiled: 0,
    queries,
    http_calls: list((i) => ({ url: `https://api.example.org/v1/items/${i}?page=2`, duration_ms: 12, offset_ms: i, status: 200, backtrace: bt() })),
    marks: list((i) => ({ name: `mark_${i}`, offset_ms: i * 20 })),
    errors: list((i) => ({ type: "E_WARNING", message: `Undefined array key "k${i}" in /var/www/site/x.php`, offset_ms: i })),
    components: others ? list((i) => ({ name: `plugins/plugin-${i}`, ms: 10, calls: i, pct: 0.1 })) : undefined });
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args: ["--no-sandbox"] });
try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(origin + "/");
  console.log("queries  frames  others  answer KB  parse ms  render+layout ms  to paint ms");
  const sizes = [[100, 4, 0], [1000, 4, 0], [2000, 4, 0], [5000, 4, 0], [20000, 4, 0], [100000, 4, 0],
    [2000, 8, 0], [2000, 16, 0], [2000, 64, 0],
    // Every list at once: the worst trace the caps let through, at two backtrace depths.
    [2000, 8, 500], [2000, 16, 500]];
  for (const [n, frames, others] of sizes) {
    const text = answer(n, frames, others);
    const runs = [];
    for (let i = 0; i < 3; i++) {
      runs.push(await page.evaluate(async (body) => {
        const t0 = performance.now();
        const t = JSON.parse(body);
        const t1 = performance.now();
        renderTraceDetail(t);
        document.getElementById("trace-detail").hidden = false;
        void document.body.offsetHeight;
        const t2 = performance.now();
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const t3 = performance.now();
        document.getElementById("trace-detail").replaceChildren();
        return [t1 - t0, t2 - t1, t3 - t0];
      }, text));
    }
    const col = (k) => median(runs.map((r) => r[k])).toFixed(0);
    console.log(`${String(n).padStart(7)}  ${String(frames).padStart(6)}  ${String(others).padStart(6)}  ${String(Math.round(text.length / 1024)).padStart(9)}  ${col(0).padStart(8)}  ${col(1).padStart(16)}  ${col(2).padStart(11)}`);
  }
  console.log(`(load ${os.loadavg()[0].toFixed(1)})`);
} finally {
  await browser.close();
  api.kill();
  fs.rmSync(work, { recursive: true, force: true });
}
