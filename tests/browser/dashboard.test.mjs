// The dashboard page in a real browser: Debian's chromium driven by playwright-core against the
// api command on a loopback port, over a database imported from fixture.jsonl (which holds
// hostile values) plus a hundred plain traces. Every test fails on a script error, on a console
// error other than the HTTP statuses it expects, and on any request that leaves the origin.
//
// Run: node tests/browser/dashboard.test.mjs (ctest does, with VEMBRA_BINARY set). Exits 77 (a
// ctest skip) when chromium is not installed. Screenshots of every tab at 1440x900 and 390x844
// go to $VEMBRA_SCREENSHOTS (default: a temp dir), figures are printed as "# measure:" lines.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
if (!fs.existsSync(chromiumPath)) {
  console.log(`chromium not found at ${chromiumPath}: browser tests skipped`);
  process.exit(77);
}
// playwright-core needs Node 20 or later; Debian 12's own nodejs is 18.
const nodeMajor = Number(process.versions.node.split(".")[0]);
if (nodeMajor < 20) {
  console.log(`Node ${process.versions.node} is too old for playwright-core (20 or later): browser tests skipped`);
  process.exit(77);
}
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (e) {
  console.error("playwright-core is not installed: run npm ci in tests/browser (scripts/setup-debian.sh does)");
  throw e;
}

const BIN = process.env.VEMBRA_BINARY || path.resolve(here, "../../build/vembra-collector");
const SECRET = "browser-secret";
const work = fs.mkdtempSync(path.join(os.tmpdir(), "vembra-browser-"));
const shots = process.env.VEMBRA_SCREENSHOTS || path.join(work, "screenshots");
fs.mkdirSync(shots, { recursive: true });

const TABS = ["overview", "requests", "endpoints", "domains", "queries", "users", "components", "diagnostics", "alerts"];
const HOSTILE = {
  uri: "/<img src=x onerror=__xss=1>",
  host: "q\"uote'.example.com",
  sql: "SELECT '</script><b id=pwn>x</b>' FROM t",
  component: "plugins/<svg onload=__xss=2>",
};

// ---------- fixture and processes ----------

// fixture.jsonl keeps its times as seconds before now, so every window of the page holds them.
function writeFixture(file) {
  const now = Math.floor(Date.now() / 1000);
  const lines = fs.readFileSync(path.join(here, "fixture.jsonl"), "utf8").trim().split("\n")
    .map((l) => { const t = JSON.parse(l); t.ts = now + t.ts; return JSON.stringify(t); });
  for (let i = 0; i < 100; i++) {
    lines.push(JSON.stringify({ ts: now - 400 - i * 20, uid: 1001, pid: 300 + i, rid: 1000 + i, id: `fill${i}`,
      host: "shop.example.com", method: "GET", uri: `/product/${i}`, status: i % 25 === 0 ? 502 : 200,
      duration_ms: 20 + ((i * 37) % 400), cpu_user_ms: 5, cpu_sys_ms: 1, memory_peak_mb: 12, wp: 1,
      app: "wordpress", profiled: i % 10 === 0 ? 1 : 0, level: "summary", php_ver: "8.2.26",
      db_count: (i * 7) % 30, db_ms: (i * 3) % 60,
      queries: [{ sql: `SELECT * FROM wp_posts WHERE ID = ${i}`, ms: 1 + (i % 9), t: 5, src: 2 }],
      components: i % 10 === 0 ? [{ name: "plugins/woocommerce", ms: 40, calls: 5, pct: 25 },
        { name: "plugins/yoast-seo", ms: 8, calls: 3, pct: 4 }] : undefined }));
  }
  fs.writeFileSync(file, lines.join("\n") + "\n");
}

function importDb(name, fixture) {
  const db = path.join(work, name);
  if (fixture) execFileSync(BIN, ["import", "-f", fixture, "-s", db], { stdio: "pipe" });
  return db;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
    s.on("error", reject);
  });
}

const procs = [];
async function startApi(db, secret) {
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const args = ["api", "-s", db, "-addr", `127.0.0.1:${port}`];
    if (secret) args.push("-secret", secret);
    const env = { ...process.env };
    delete env.VEMBRA_JWT_SECRET;
    const p = spawn(BIN, args, { env, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    p.stderr.on("data", (d) => { stderr += d; });
    procs.push(p);
    const origin = `http://127.0.0.1:${port}`;
    for (let i = 0; i < 200 && p.exitCode === null; i++) {
      try {
        const r = await fetch(origin + "/api/v1/auth/status");
        if (r.ok) return origin;
      } catch { /* not listening yet */ }
      await new Promise((r) => setTimeout(r, 50));
    }
    p.kill();
    if (attempt === 4) throw new Error("api did not start: " + stderr);
  }
}

function token(payload) {
  const b64 = (s) => Buffer.from(s).toString("base64url");
  const head = b64('{"alg":"HS256","typ":"JWT"}');
  const body = b64(JSON.stringify(payload));
  const sig = crypto.createHmac("sha256", SECRET).update(`${head}.${body}`).digest("base64url");
  return `${head}.${body}.${sig}`;
}

// ---------- browser helpers ----------

let browser, openOrigin, authOrigin, emptyOrigin, validToken;
// Whether this build answers the per-route endpoints; a build without them answers 404 there,
// which the page reports in words (and the tests of the Endpoints tab are skipped).
let hasEndpoints = false;

before(async () => {
  const fixture = path.join(work, "fixture.jsonl");
  writeFixture(fixture);
  const db = importDb("traces.db", fixture);
  const emptyFixture = path.join(work, "empty.jsonl");
  fs.writeFileSync(emptyFixture, "");
  const emptyDb = importDb("empty.db", emptyFixture);
  [openOrigin, authOrigin, emptyOrigin] = await Promise.all([
    startApi(db, ""), startApi(db, SECRET), startApi(emptyDb, "")]);
  validToken = execFileSync(BIN, ["token", "-secret", SECRET, "-sub", "tester", "-role", "admin"]).toString().trim();
  hasEndpoints = (await fetch(openOrigin + "/api/v1/endpoints")).status !== 404;
  // rebound.example stands for a name an attacker points at this machine (DNS rebinding).
  browser = await chromium.launch({ executablePath: chromiumPath,
    args: ["--no-sandbox", "--host-resolver-rules=MAP rebound.example 127.0.0.1"] });
});

after(async () => {
  if (browser) await browser.close();
  for (const p of procs) p.kill();
  fs.rmSync(path.join(work, "traces.db"), { force: true });
});

// A page on origin with its problems recorded: script errors, console errors (apart from the
// failed loads of the statuses a test expects), requests that leave the origin.
async function openPage(origin, { viewport = { width: 1440, height: 900 }, tokenInStorage, mocks, clock, hash = "" } = {}) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  const page = await context.newPage();
  const problems = [];
  const requests = [];
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    // A build without the per-route endpoints answers 404 there; the page says so in words.
    if (!hasEndpoints && /status of 404/.test(m.text()) && new URL(m.location().url, origin).pathname.startsWith("/api/v1/endpoints")) return;
    problems.push("console: " + m.text());
  });
  page.on("request", (r) => {
    const url = r.url();
    requests.push(r);
    if (!url.startsWith(origin + "/") && !url.startsWith("data:") && !url.startsWith("blob:" + origin)) {
      problems.push("request leaving the origin: " + url);
    }
  });
  if (tokenInStorage) {
    await context.addInitScript(([k, v]) => localStorage.setItem(k, v), ["vembra_token", tokenInStorage]);
  }
  for (const [pattern, handler] of Object.entries(mocks || {})) await page.route(pattern, handler);
  if (clock) {
    // Timers stand still until the test moves the clock.
    const t0 = Date.now();
    await page.clock.install({ time: t0 });
    await page.clock.pauseAt(t0 + 1000);
  }
  await page.goto(origin + "/" + hash);
  return {
    page, context, requests,
    apiCalls: (p) => requests.filter((r) => new URL(r.url()).pathname.startsWith("/api/v1" + p)),
    // Fails the test on anything recorded but the failed loads of the given statuses.
    clean(statuses = []) {
      const left = problems.filter((p) => {
        const m = /Failed to load resource: the server responded with a status of (\d+)/.exec(p);
        return !(m && statuses.includes(Number(m[1])));
      });
      assert.deepEqual(left, []);
    },
    close: () => context.close(),
  };
}

const json = (body, status = 200) => (route) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
const notBuilt = (route) => route.fulfill({ status: 501, contentType: "application/json", body: '{"error":"not available"}' });

async function tab(page, name) {
  await page.click(`#tabs button[data-tab="${name}"]`);
  await page.waitForSelector(`#tab-${name}:not([hidden])`);
}

async function rowsLoaded(page, n = 100) {
  await page.waitForFunction((k) => document.querySelectorAll("#requests tbody tr[data-id]").length >= k, n);
}

// The status line once the overview has answered: it comes with its own request, which may
// end after the request list's.
async function statusLoaded(page) {
  await page.waitForFunction(() => document.querySelector("#status").textContent !== "Loading...");
  return page.textContent("#status");
}

// Answers shaped like those of the alert, diagnostics and health endpoints.
const HEALTH = { auth_enabled: false, cloud: { enabled: true, connected: true, sent_traces: 42 }, status: "ok", traces: 105, version: "0.15.8" };
const ALERTS = [
  { id: 7, rule_name: "error_rate", severity: "critical", metric: "error_rate", current_value: 12.345, threshold_value: 10,
    domain: "shop.example.com", message: "Error rate 12.3% above 10%", created_at: 1765790400, acknowledged: false },
  { id: 8, rule_name: "p95", severity: "warning", metric: "p95_duration_ms", current_value: 2400, threshold_value: 2000,
    domain: "", message: "<b id=pwn3>p95</b> above threshold", created_at: 1765790460, acknowledged: false },
];
const DIAG = { domain: "", window_minutes: 60, trace_count: 105, health_score: 72, summary: "2 issues need attention",
  findings: [
    { rule: "n1_queries", severity: "critical", title: "N+1 queries on /checkout", description: "The same query runs per item.",
      impact: "high", fix: "Load the items in one query.", evidence: ["25 queries in POST /checkout"], score: 20 },
    { rule: "php_version", severity: "warning", title: "", description: "PHP 7.4 is end of life.", impact: "", fix: "", score: 8 }] };

// ---------- tests ----------

describe("auth off", () => {
  test("loads cleanly, shows no login, and every tab renders its data", async () => {
    const s = await openPage(openOrigin, { mocks: { "**/api/v1/health": json(HEALTH) } });
    const { page } = s;
    await rowsLoaded(page);
    assert.equal(await page.isVisible("#login"), false);
    assert.equal(await page.isVisible("#logout"), false);
    assert.match(await statusLoaded(page), /^105 traces · /);
    assert.equal(await page.title(), "🔦 Vembra");

    const cards = await page.$$eval("#cards .card", (cs) => cs.map((c) => [c.querySelector(".label").textContent, c.querySelector(".value").className]));
    assert.deepEqual(cards.map((c) => c[0]), ["Requests", "Avg", "P95", "Max", "Errors", "N+1", "Queries", "Domains"]);
    // Max is 2.6 s (red above 3 s, else yellow); errors exist (red); N+1 exist (yellow).
    assert.deepEqual(cards.slice(3, 6).map((c) => c[1]), ["value yellow", "value red", "value yellow"]);
    assert.equal(await page.textContent("#cloud"), "☁ Cloud connected · 42 traces sent");
    assert.equal(await page.getAttribute("#cloud", "target"), "_blank");
    assert.equal(await page.isVisible("#empty-state"), false);

    // PHP versions by age.
    const php = await page.$$eval("#ov-php .php-row", (rs) => Object.fromEntries(rs.map((r) => [r.dataset.version, r.querySelector(".pill").textContent])));
    assert.deepEqual(php, { "7.4.33": "⛔ EOL", "8.0.30": "⛔ EOL", "8.1.31": "⚠️ security-only", "8.2.26": "✅", "8.3.14": "✅" });
    assert.ok((await page.$$("#top-domains tbody tr")).length >= 4);
    assert.ok((await page.$$("#ov-slow tbody tr")).length >= 3);
    assert.ok((await page.textContent("#ov-components")).includes("plugins/woocommerce"));

    const shotAll = async (prefix) => {
      for (const name of TABS) {
        await tab(page, name);
        await page.waitForTimeout(0);
        await page.screenshot({ path: path.join(shots, `${prefix}-${name}.png`), fullPage: true });
      }
    };

    await tab(page, "requests");
    assert.equal(await page.textContent("#req-count"), "100");  // the list asks for 100 rows
    await tab(page, "domains");
    const hosts = await page.$$eval("#all-domains tbody tr td:first-child", (t) => t.map((x) => x.textContent));
    assert.deepEqual([...hosts].sort(), ["api.example.io", "blog.example.net", HOSTILE.host, "shop.example.com"].sort());
    await tab(page, "queries");
    await page.click('.subtabs button[data-sub="frequent"]');
    await page.waitForSelector("#frequent-table tbody tr td.mono");
    await tab(page, "users");
    await page.waitForSelector("#users tbody tr.click");
    await page.click("#users tbody tr.click");
    await page.waitForSelector("#user-detail:not([hidden]) .cards .card");
    assert.equal(await page.$$eval("#user-detail .card", (c) => c.length), 6);
    await tab(page, "components");
    await page.waitForSelector("#components .chart svg rect");
    assert.match(await page.textContent("#components"), /\d+ · \d+ profiled req/);
    assert.ok((await page.textContent("#components")).includes("woocommerce"));
    await page.selectOption("#comp-cat", "theme");
    await page.waitForFunction(() => !document.querySelector("#components").textContent.includes("yoast"));
    await shotAll("1440x900");
    s.clean([501]);
    await s.close();
  });

  test("the overview chart draws the API's requests per minute and P95", async () => {
    const s = await openPage(openOrigin, { viewport: { width: 1280, height: 800 } });
    const { page } = s;
    // The chart of the window the page asked for, against the answer the page got.
    const check = async (windowMin) => {
      const answer = await page.waitForResponse((r) => {
        const u = new URL(r.url());
        return u.pathname === "/api/v1/timeseries" && u.searchParams.get("window") === windowMin;
      });
      const ts = await answer.json();
      assert.ok(ts.points.length >= 2, `the fixture spreads over buckets of the ${windowMin}m window`);
      await page.waitForFunction(([n, bucket]) => document.querySelectorAll("#trend-chart rect.rpm").length === n
        && document.querySelector("#trend-chart").dataset.bucket === String(bucket), [ts.points.length, ts.bucket_sec]);
      const bars = await page.$$eval("#trend-chart rect.rpm", (rs) => rs.map((r) => ({
        t: Number(r.dataset.t), count: Number(r.dataset.count), seconds: Number(r.dataset.seconds), rpm: Number(r.dataset.rpm),
        p95: Number(r.dataset.p95), h: Number(r.getAttribute("height")), partial: r.classList.contains("partial") })));
      assert.deepEqual(bars.map((b) => [b.t, b.count, b.p95]), ts.points.map((p) => [p.t, p.reqs, p.p95_ms]));
      const now = Date.now() / 1000;
      bars.forEach((b) => {
        // Requests per minute over the seconds of the bucket inside the window: the whole bucket
        // but for the one still filling (and the first, cut by the window's start).
        assert.ok(Math.abs(b.rpm - (b.count * 60) / b.seconds) < 1e-9, `requests/min at ${b.t}`);
        const filling = now < b.t + ts.bucket_sec - 2;
        if (b.t > now - windowMin * 60 && !filling) assert.equal(b.seconds, ts.bucket_sec, `width of ${b.t}`);
        if (filling) {
          assert.ok(b.partial, `the bucket at ${b.t} is still filling`);
          assert.ok(b.seconds < ts.bucket_sec && Math.abs(b.seconds - (now - b.t)) < 30, `seconds of ${b.t}: ${b.seconds}`);
        }
      });
      // Bar heights follow the rates: the busiest bucket has the tallest bar, the ratios hold.
      const top = bars.reduce((a, b) => (b.rpm > a.rpm ? b : a));
      bars.forEach((b) => assert.ok(Math.abs(b.h / top.h - b.rpm / top.rpm) < 1e-6));
      // A dot for every bucket with a P95; the highest sits highest (smallest y).
      const dots = await page.$$eval("#trend-chart circle.pt-p95", (cs) => cs.map((c) => [Number(c.dataset.t), Number(c.getAttribute("cy"))]));
      const withP95 = ts.points.filter((p) => p.p95_ms > 0);
      assert.deepEqual(dots.map((d) => d[0]), withP95.map((p) => p.t));
      const maxP95 = Math.max(...withP95.map((p) => p.p95_ms));
      assert.equal(dots[withP95.findIndex((p) => p.p95_ms === maxP95)][1], Math.min(...dots.map((d) => d[1])));
      assert.match(await page.textContent("#ov-trend .legend"), /^Requests\/min \(peak [\d.]+\)P95 \(peak [\d.]+m?s\)$/);
      return ts;
    };
    const hour = await check("60");
    assert.equal(hour.bucket_sec, 300);
    await page.waitForTimeout(300);  // fonts and layout settled
    await page.screenshot({ path: path.join(shots, "readme-overview.png") });
    if (process.env.VEMBRA_DOCS_SHOT) await page.screenshot({ path: process.env.VEMBRA_DOCS_SHOT });
    const [day] = await Promise.all([check("1440"), page.selectOption("#f-window", "1440")]);
    assert.equal(day.bucket_sec, 900);
    s.clean();
    await s.close();
  });

  test("the bucket still filling is drawn as partial, at its rate so far; P95 of every bucket that has one", async () => {
    // A stand-in series: 60 requests a minute throughout, a bucket without requests, and the
    // current bucket holding what its first seconds brought.
    const b = 300;
    const now = Date.now() / 1000;
    const cur = Math.floor(now / b) * b;
    const elapsed = Math.max(1, Math.round(now - cur));
    const pt = (t, reqs, p95) => ({ t, reqs, avg_ms: p95 / 2, max_ms: p95 * 2, p95_ms: p95, errors: 0, n1: 0, queries: 0, http: 0 });
    const points = [pt(cur - 1200, 300, 100), pt(cur - 600, 300, 200), pt(cur - 300, 300, 300), pt(cur, elapsed, 50)];
    const s = await openPage(openOrigin, { mocks: {
      "**/api/v1/timeseries?**": json({ points, count: points.length, bucket_sec: b, window_min: 60 }) } });
    const { page } = s;
    await page.waitForFunction(() => document.querySelectorAll("#trend-chart rect.rpm").length === 4);
    const bars = await page.$$eval("#trend-chart rect.rpm", (rs) => rs.map((r) => ({ t: Number(r.dataset.t),
      rpm: Number(r.dataset.rpm), seconds: Number(r.dataset.seconds), h: Number(r.getAttribute("height")), partial: r.dataset.partial === "1" })));
    assert.deepEqual(bars.map((x) => x.partial), [false, false, false, true]);
    assert.deepEqual(bars.slice(0, 3).map((x) => x.rpm), [60, 60, 60]);
    const last = bars[3];
    assert.ok(last.seconds >= elapsed - 1 && last.seconds < elapsed + 30, `${last.seconds} s of the filling bucket`);
    assert.ok(Math.abs(last.rpm - (elapsed * 60) / last.seconds) < 1e-9);
    // Not a drop: at the same pace the filling bucket stands about as high as the full ones.
    if (elapsed >= 60) assert.ok(last.h / bars[0].h > 0.8, `filling bar at ${last.h} against ${bars[0].h}`);
    // Bars stand at their time: the empty bucket keeps its place between them.
    const xs = await page.$$eval("#trend-chart rect.rpm", (rs) => rs.map((r) => Number(r.getAttribute("x"))));
    const step = xs[3] - xs[2];
    assert.ok(Math.abs(xs[1] - xs[0] - 2 * step) < 1e-6 && Math.abs(xs[2] - xs[1] - step) < 1e-6);
    // Four dots; the line breaks at the empty bucket.
    assert.equal(await page.$$eval("#trend-chart circle.pt-p95", (c) => c.length), 4);
    const d = await page.getAttribute("#trend-chart path.p95", "d");
    assert.equal((d.match(/M/g) || []).length, 2, d);
    assert.match(await page.textContent("#trend-chart rect.partial title"), /still filling/);
    s.clean([501]);
    await s.close();
  });

  test("hostile values show as text and nothing executes", async () => {
    const s = await openPage(openOrigin);
    const { page } = s;
    await rowsLoaded(page);
    await tab(page, "requests");
    const row = page.locator("#requests tbody tr", { hasText: HOSTILE.uri });
    assert.equal(await row.count(), 1);
    assert.equal(await row.locator("td").nth(2).textContent(), "q\"uote'.example.com");
    await row.click();
    await page.waitForSelector("#trace-detail:not([hidden])");
    await page.click("#trace-detail details summary");  // the error lines are built on opening
    await page.waitForSelector("#trace-detail details div");
    const detail = await page.textContent("#trace-detail");
    for (const text of [HOSTILE.uri, HOSTILE.sql, "→ /var/www/<i id=pwn2>.php:7", "<script>__xss=3</script> failed", HOSTILE.component]) {
      assert.ok(detail.includes(text), text);
    }
    await tab(page, "domains");
    await tab(page, "components");
    await page.waitForSelector("#components table");
    assert.ok((await page.textContent("#components")).includes(HOSTILE.component));
    const injected = await page.evaluate(() => ({
      xss: typeof window.__xss,
      nodes: document.querySelectorAll("img, iframe, #pwn, #pwn2, body script:not(:last-of-type), svg[onload]").length,
      scripts: document.scripts.length,
    }));
    assert.deepEqual(injected, { xss: "undefined", nodes: 0, scripts: 1 });
    s.clean([501]);
    await s.close();
  });

  test("the request list's sort asks the server for the window's slowest requests", async () => {
    const s = await openPage(openOrigin);
    const { page } = s;
    await rowsLoaded(page);
    const data = await page.evaluate(async () => (await (await fetch("/api/v1/traces?limit=100&window=60")).json()).traces);
    const ids = () => page.$$eval("#requests tbody tr[data-id]", (rs) => rs.map((r) => Number(r.dataset.id)));
    assert.deepEqual(await ids(), data.map((t) => t.id));
    for (const [sort, key] of [["duration", "duration_ms"], ["queries", "db_count"]]) {
      const [answer] = await Promise.all([
        page.waitForResponse((r) => new URL(r.url()).pathname === "/api/v1/traces" && new URL(r.url()).searchParams.get("sort") === sort),
        page.selectOption("#f-sort", sort)]);
      const got = (await answer.json()).traces;
      const first = got.reduce((a, t) => (t[key] > a[key] ? t : a));
      await page.waitForFunction((n) => document.querySelector("#requests tbody tr[data-id]")?.dataset.id === String(n), first.id);
      const shown = await ids();
      const values = shown.map((id) => got.find((t) => t.id === id)[key]);
      assert.deepEqual(values, [...values].sort((a, b) => b - a), sort);
      assert.equal(shown.length, got.length);
      if (hasEndpoints) {
        // A server that sorts answers the window's top 100, which the page shows as they come.
        const all = await page.evaluate(async () => (await (await fetch("/api/v1/traces?limit=1000&window=60")).json()).traces);
        const top = all.map((t) => t[key]).sort((a, b) => b - a).slice(0, 100);
        assert.deepEqual(values, top, sort);
      }
    }
    assert.match(await page.evaluate(() => location.hash), /sort=queries/);
    s.clean([501]);
    await s.close();
  });

  test("trace detail opens with its sections", async () => {
    const s = await openPage(openOrigin);
    const { page } = s;
    await rowsLoaded(page);
    await tab(page, "requests");
    await page.click('#requests tbody tr:has-text("/checkout?step=pay")');
    await page.waitForSelector("#trace-detail:not([hidden]) .sect");
    const d = await page.textContent("#trace-detail");
    const expected = [
      "POST shop.example.com/checkout?step=pay", "1.5s",
      "PHP 18.0%", "DB 60.0%", "HTTP 20.0%", "File 1.3%", "Redis 0.7%", "CPU 10.0%",
      "Database bottleneck", "check for repeated patterns",
      "N+1 query pattern", "save about 13ms",
      "rich0001", "uid:1001", "Memory 49 MB", "PHP 8.2.26", "App wordpress",
      "DB 900ms (25 q)", "HTTP 300ms (1 calls)", "File 20ms (12 ops)", "Redis 10ms (3 calls)",
      "plugins/woocommerce", "250ms", "may add up to more than 100 %",
      "plugins_loaded", "template_redirect",
      "SELECT * FROM wp_postmeta WHERE post_id = 11", "→ /var/www/shop/wp-content/plugins/cart/Cart.php:212",
      "https://payments.example.org/v2/charge?order=1001", "→ /var/www/shop/wp-content/plugins/pay/Client.php:88",
      "2 errors — E_WARNING: 1 · E_NOTICE: 1",
    ];
    for (const text of expected) assert.ok(d.includes(text), `detail lacks ${JSON.stringify(text)}`);
    // Queries slowest first; three marks placed along the bar.
    const q = await page.$$eval("#trace-detail .sql > div:first-child", (e) => e.map((x) => x.textContent));
    assert.ok(q[0].startsWith("SELECT * FROM wp_postmeta"));
    assert.equal(await page.$$eval("#trace-detail .marks span", (m) => m.length), 3);
    assert.equal(await page.isVisible("#trace-detail details div"), false);  // errors start collapsed
    await page.click("#trace-detail details summary");
    await page.waitForSelector("#trace-detail details div", { state: "visible" });
    await page.click("#trace-detail .close");
    assert.equal(await page.isVisible("#trace-detail"), false);
    s.clean([501]);
    await s.close();
  });

  test("the request timeline places each query and HTTP call at its offset with its duration", async () => {
    const s = await openPage(openOrigin);
    const { page } = s;
    await rowsLoaded(page);
    await tab(page, "requests");
    const [answer] = await Promise.all([
      page.waitForResponse((r) => /\/api\/v1\/traces\/\d+$/.test(new URL(r.url()).pathname)),
      page.click('#requests tbody tr:has-text("/checkout?step=pay")')]);
    const t = await answer.json();
    await page.waitForSelector("#timeline .wf-row[data-kind]");
    // Where each bar stands in its track, as fractions of the track's width.
    const rows = await page.$$eval("#timeline .wf-row[data-kind]", (rs) => rs.map((r) => {
      const track = r.querySelector(".wf-track").getBoundingClientRect(), bar = r.querySelector(".wf-bar").getBoundingClientRect();
      return { kind: r.dataset.kind, at: Number(r.dataset.offsetMs), ms: Number(r.dataset.ms), title: r.title,
        left: (bar.left - track.left) / track.width, width: bar.width / track.width };
    }));
    const axis = Number(await page.getAttribute("#timeline", "data-axis-ms"));
    assert.equal(axis, t.duration_ms);  // every call of this trace ends within the request
    const want = [...t.queries.map((q) => ["query", q.offset_ms, q.duration_ms, q.sql]),
      ...t.http_calls.map((c) => ["http", c.offset_ms, c.duration_ms, c.url])].sort((a, b) => a[1] - b[1]);
    assert.deepEqual(rows.map((r) => [r.kind, r.at, r.ms]), want.map((w) => w.slice(0, 3)));
    rows.forEach((r, i) => {
      assert.ok(Math.abs(r.left - r.at / axis) < 0.005, `${r.kind} at ${r.at}: left ${r.left}`);
      assert.ok(Math.abs(r.width - r.ms / axis) < 0.005, `${r.kind} at ${r.at}: width ${r.width}`);
      assert.ok(r.title.startsWith(want[i][3]), "the SQL or URL on hover");
    });
    // Queries and HTTP calls in their own colours; marks as lines, errors as ticks, at their offsets.
    const colours = await page.$$eval("#timeline .wf-row[data-kind] .wf-bar", (bs) => bs.map((b) => getComputedStyle(b).backgroundColor));
    assert.notEqual(colours[rows.findIndex((r) => r.kind === "query")], colours[rows.findIndex((r) => r.kind === "http")]);
    const near = (got, want) => got.length === want.length && got.every((g, i) => g[0] === want[i][0] && Math.abs(g[1] - want[i][1]) < 0.01);
    const over = await page.$$eval("#timeline .wf-over > span", (ss) => ss.map((x) => [x.className, parseFloat(x.style.left)]));
    const wantOver = [...t.marks.map((m) => ["wf-mark", (m.offset_ms / axis) * 100]), ...t.errors.map((e) => ["wf-err", (e.offset_ms / axis) * 100])];
    assert.ok(near(over, wantOver), JSON.stringify([over, wantOver]));
    // The first row's bars are the time covered by calls (410-530 and 900-1200 ms); PHP's own
    // time is the rest.
    const busy = await page.$$eval("#timeline .wf-sum .wf-bar", (bs) => bs.map((b) => [parseFloat(b.style.left), parseFloat(b.style.width)]));
    const wantBusy = [[410, 120], [900, 300]].map(([a, w]) => [(a / axis) * 100, (w / axis) * 100]);
    assert.ok(busy.length === 2 && busy.every((b, i) => Math.abs(b[0] - wantBusy[i][0]) < 0.01 && Math.abs(b[1] - wantBusy[i][1]) < 0.01), JSON.stringify(busy));
    assert.equal(await page.$("#timeline ~ .wf-more"), null);
    s.clean([501]);
    await s.close();
  });

  test("a trace with more calls than rows draws the longest and counts the rest", async () => {
    const queries = Array.from({ length: 150 }, (_, i) => ({ sql: `SELECT ${i}`, fingerprint: "SELECT ?", duration_ms: (i * 37) % 150 + 0.5,
      offset_ms: i * 6, affected_rows: 0, source: "pdo", backtrace: null }));
    const s = await openPage(openOrigin, { mocks: { "**/api/v1/traces/*": async (route) => {
      const resp = await route.fetch();
      route.fulfill({ response: resp, json: { ...(await resp.json()), duration_ms: 1000, queries, http_calls: null, marks: null, errors: null } });
    } } });
    const { page } = s;
    await rowsLoaded(page);
    await tab(page, "requests");
    await page.click('#requests tbody tr:has-text("/checkout?step=pay")');
    await page.waitForSelector("#timeline .wf-row[data-kind]");
    const drawn = await page.$$eval("#timeline .wf-row[data-kind]", (rs) => rs.map((r) => [Number(r.dataset.offsetMs), Number(r.dataset.ms)]));
    const longest = queries.slice().sort((a, b) => b.duration_ms - a.duration_ms).slice(0, drawn.length);
    assert.ok(drawn.length < queries.length);
    assert.deepEqual(drawn.map((d) => d[1]).sort((a, b) => b - a), longest.map((q) => q.duration_ms));
    assert.deepEqual(drawn.map((d) => d[0]), drawn.map((d) => d[0]).sort((a, b) => a - b), "drawn in time order");
    assert.equal(await page.textContent("#trace-detail .wf-more"), `${queries.length - drawn.length} more shorter calls not drawn`);
    // The query table starts with the 100 slowest; one click adds the rest.
    const sqlRows = () => page.$$eval("#trace-detail .sql > div:first-child", (e) => e.length);
    assert.equal(await sqlRows(), 100);
    await page.click("#trace-detail tr.rest button:text('Show all 150 queries')");
    assert.equal(await sqlRows(), 150);
    // The axis stretches to a call that ends after the request's own end (894 + 148.5 ms).
    assert.equal(Number(await page.getAttribute("#timeline", "data-axis-ms")), Math.max(...queries.map((q) => q.offset_ms + q.duration_ms)));
    s.clean([501]);
    await s.close();
  });

  test("a pasted address restores tab, filters and an open trace; back and forward follow", async () => {
    const all = await (await fetch(openOrigin + "/api/v1/traces?limit=500&window=1440")).json();
    const rich = all.traces.find((t) => t.uri === "/checkout?step=pay");
    const hash = `#tab=requests&domain=shop&window=1440&level=full&sort=duration&trace=${rich.id}`;
    const s = await openPage(openOrigin, { hash });
    const { page } = s;
    const restored = async () => {
      await page.waitForSelector("#trace-detail:not([hidden]) #timeline");
      assert.ok((await page.textContent("#trace-detail h2")).includes("/checkout?step=pay"));
      assert.equal(await page.isVisible("#tab-requests"), true);
      assert.deepEqual(await page.evaluate(() => ["f-domain", "f-window", "f-level", "f-sort"].map((id) => document.getElementById(id).value)),
        ["shop", "1440", "full", "duration"]);
      await page.waitForFunction(() => document.querySelectorAll("#requests tbody tr[data-id]").length === 1);
    };
    await restored();
    const asked = s.requests.map((r) => new URL(r.url())).filter((u) => u.pathname === "/api/v1/traces").map((u) => u.searchParams);
    assert.ok(asked.some((q) => q.get("domain") === "shop" && q.get("window") === "1440" && q.get("level") === "full" && q.get("sort") === "duration"));
    await page.reload();
    await restored();
    // Each step is an entry of the history.
    await tab(page, "domains");
    assert.equal(await page.isVisible("#trace-detail"), false);
    assert.match(await page.evaluate(() => location.hash), /^#tab=domains&domain=shop&window=1440&level=full&sort=duration$/);
    await page.selectOption("#f-window", "15");
    await page.goBack();
    await page.waitForFunction(() => document.getElementById("f-window").value === "1440");
    await page.goBack();
    await restored();
    await page.goForward();
    await page.waitForSelector("#tab-domains:not([hidden])");
    assert.equal(await page.isVisible("#trace-detail"), false);
    // A closed trace leaves the address.
    await page.goBack();
    await restored();
    await page.click("#trace-detail .close");
    assert.doesNotMatch(await page.evaluate(() => location.hash), /trace=/);
    // Nonsense in an address falls back to the defaults.
    await page.evaluate(() => { location.hash = "#tab=nope&window=7&level=<b>&trace=x"; });
    await page.waitForSelector("#tab-overview:not([hidden])");
    assert.deepEqual(await page.evaluate(() => [document.getElementById("f-window").value, document.getElementById("f-level").value]), ["60", ""]);
    s.clean([501]);
    await s.close();
  });

  test("links: a domain opens its routes, a slow query its routes and requests, an alert the requests of its domain and time", async () => {
    const at = Math.floor(Date.now() / 1000) - 3 * 3600;
    const s = await openPage(openOrigin, { mocks: {
      "**/api/v1/alerts?**": json({ alerts: [{ ...ALERTS[0], created_at: at }], count: 1 }) } });
    const { page } = s;
    await rowsLoaded(page);
    await page.click('#top-domains tbody tr[data-host="blog.example.net"]');
    await page.waitForSelector("#tab-endpoints:not([hidden])");
    assert.equal(await page.inputValue("#f-domain"), "blog.example.net");
    assert.match(await page.evaluate(() => location.hash), /^#tab=endpoints&domain=blog.example.net$/);

    await tab(page, "queries");
    const links = await page.$$eval("#slow-table tbody tr", (rs) => rs.map((r) => [r.children[2].textContent,
      [...r.querySelectorAll("a")].map((a) => a.getAttribute("href"))]));
    assert.ok(links.length >= 1);
    for (const [host, hrefs] of links) {
      const q = (h) => new URLSearchParams(h.slice(1));
      assert.deepEqual(hrefs.map((h) => [q(h).get("tab"), q(h).get("domain"), q(h).get("sort")]),
        [["endpoints", host, null], ["requests", host, "duration"]]);
    }
    await page.click("#slow-table tbody tr:first-child a:text('requests')");
    await page.waitForSelector("#tab-requests:not([hidden])");
    assert.equal(await page.inputValue("#f-sort"), "duration");
    assert.equal(await page.inputValue("#f-domain"), links[0][0]);

    await tab(page, "alerts");
    await page.click('#alerts tr[data-alert="7"] td:first-child a');
    await page.waitForSelector("#tab-requests:not([hidden])");
    // Three hours back: the 24-hour window, the alert's domain, its time named.
    assert.deepEqual(await page.evaluate(() => ["f-domain", "f-window", "f-sort"].map((id) => document.getElementById(id).value)),
      ["shop.example.com", "1440", "time"]);
    assert.match(await page.textContent("#req-at"), /around the alert at/);
    assert.match(await page.evaluate(() => location.hash), new RegExp(`&at=${at}$`));
    s.clean([501]);
    await s.close();
  });

  test("the header turns to a warning with the cause in words", async () => {
    let health = HEALTH;
    const s = await openPage(openOrigin, { mocks: { "**/api/v1/health": (route) => json(health)(route) } });
    const { page } = s;
    await statusLoaded(page);
    const header = () => page.evaluate(() => [document.querySelector("header .dot").classList.contains("warn"),
      document.getElementById("status").textContent]);
    assert.deepEqual((await header())[0], false);
    for (const [answer, cause] of [
      [{ ...HEALTH, status: "degraded", reason: "storage unavailable: database or disk is full" }, "storage unavailable: database or disk is full"],
      [{ ...HEALTH, status: "degraded", reasons: ["ring /dev/shm/vembra cannot be read: permission denied", "679 ring traces dropped in the last 5 minutes"] },
        "ring /dev/shm/vembra cannot be read: permission denied; 679 ring traces dropped in the last 5 minutes"],
      [{ ...HEALTH, status: "degraded", reasons: [{ message: "input falls back to JSONL" }] }, "input falls back to JSONL"],
      [{ ...HEALTH, status: "degraded" }, "status degraded"],
      [{ ...HEALTH, otlp: { enabled: true, last_status: 503, last_error: "HTTP 503: unavailable" } }, "OTLP export failing: HTTP 503: unavailable"],
      [{ ...HEALTH, cloud: { enabled: true, connected: false, auth_failed: true, last_error: "401 unauthorized: server_key rejected or rotated" } },
        "cloud delivery failing: 401 unauthorized: server_key rejected or rotated"],
    ]) {
      health = answer;
      await page.evaluate(() => refresh());
      await page.waitForFunction((c) => document.getElementById("status").textContent.includes(c), cause);
      const [warn, text] = await header();
      assert.ok(warn, cause);
      assert.match(text, new RegExp(`^⚠ .* · 105 traces · `));
    }
    // All well again: green, and only the count.
    health = { ...HEALTH, otlp: { enabled: true, last_status: 200 } };
    await page.evaluate(() => refresh());
    await page.waitForFunction(() => !document.getElementById("status").textContent.startsWith("⚠"));
    assert.equal((await header())[0], false);
    s.clean([501]);
    await s.close();
  });

  test("Endpoints: every row and every sparkline point as the API answers; a row opens the route", async (t) => {
    if (!hasEndpoints) {
      t.skip("this build has no /api/v1/endpoints (404): enable once the per-route endpoints are in");
      return;
    }
    const s = await openPage(openOrigin);
    const { page } = s;
    await rowsLoaded(page);
    const api = async (p) => page.evaluate(async (u) => (await fetch(u)).json(), p);
    const check = async (sort) => {
      const want = (await api(`/api/v1/endpoints?window=60&sort=${sort}&limit=50`)).endpoints || [];
      assert.ok(want.length >= 4, "the fixture has routes on four hosts");
      await page.waitForFunction((n) => document.querySelectorAll("#endpoints-table tbody tr[data-route]").length === n
        && document.querySelectorAll("#endpoints-table .spark").length === n, want.length);
      const rows = await page.$$eval("#endpoints-table tbody tr[data-route]", (rs) => rs.map((r) => ({
        key: [r.dataset.host, r.dataset.method, r.dataset.route], cells: [...r.children].map((c) => c.textContent),
        points: [...r.querySelectorAll(".spark rect")].map((x) => [Number(x.dataset.bucket), Number(x.dataset.count), Number(x.dataset.p95)]) })));
      assert.deepEqual(rows.map((r) => r.key), want.map((e) => [e.host, e.method, e.route]), sort);
      for (const [i, e] of want.entries()) {
        assert.equal(rows[i].cells[1], e.requests.toLocaleString("en-US"));
        assert.equal(rows[i].cells[5], await page.evaluate((v) => fmtDur(v), e.p95_ms));
        const series = await api(`/api/v1/endpoints/series?${new URLSearchParams({ host: e.host, method: e.method, route: e.route, window: "60" })}`);
        assert.deepEqual(rows[i].points, (series.points || []).map((p) => [p.bucket, p.count, p.p95_ms]), `sparkline of ${e.route}`);
      }
      return want;
    };
    await tab(page, "endpoints");
    await check("impact");
    await page.click('#endpoints-table th[data-sort="p95"]');
    const byP95 = await check("p95");
    assert.match(await page.evaluate(() => location.hash), /ep_sort=p95/);

    // The route: its chart, its slowest requests from the server, and a click opens one.
    const e = byP95[0];
    const [slow] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === "/api/v1/traces" && new URL(r.url()).searchParams.get("route") === e.route),
      page.click(`#endpoints-table tbody tr:first-child`)]);
    const asked = new URL(slow.url()).searchParams;
    assert.deepEqual([asked.get("sort"), asked.get("host"), asked.get("method")], ["duration", e.host, e.method]);
    await page.waitForSelector("#route-detail:not([hidden]) #route-chart");
    await page.waitForSelector("#route-queries");
    const slowIds = ((await slow.json()).traces || []).map((t) => String(t.id));
    assert.deepEqual(await page.$$eval("#route-slowest tbody tr[data-id]", (rs) => rs.map((r) => r.dataset.id)), slowIds);
    const routeHash = await page.evaluate(() => location.hash);
    assert.equal(new URLSearchParams(routeHash.slice(1)).get("route"), e.route);
    await page.reload();
    await page.waitForSelector("#route-detail:not([hidden]) #route-chart");
    await page.click("#route-slowest tbody tr[data-id]");
    await page.waitForSelector("#trace-detail:not([hidden]) #timeline, #trace-detail:not([hidden]) .sect");
    assert.equal(new URLSearchParams((await page.evaluate(() => location.hash)).slice(1)).get("trace"), slowIds[0]);
    await page.goBack();
    await page.waitForSelector("#route-detail:not([hidden]) #route-chart");
    s.clean([501]);
    await s.close();
  });

  test("a list the collector cut says how many more it had", async () => {
    // The real answer for the trace, with the counts of a trace whose lists were cut.
    const more = { marks: 1200, errors: 3, queries: 238000, http_calls: 1, components: 5, frames: 42 };
    const s = await openPage(openOrigin, { mocks: { "**/api/v1/traces/*": async (route) => {
      const resp = await route.fetch();
      route.fulfill({ response: resp, json: { ...(await resp.json()), more } });
    } } });
    const { page } = s;
    await rowsLoaded(page);
    await tab(page, "requests");
    await page.click('#requests tbody tr:has-text("/checkout?step=pay")');
    await page.waitForSelector("#trace-detail:not([hidden]) .sect");
    assert.deepEqual(await page.$$eval("#trace-detail .more", (e) => e.map((x) => x.textContent)), [
      "5 more components not stored", "1,200 more marks not stored", "238,000 more queries not stored",
      "1 more HTTP calls not stored", "42 more backtrace frames not stored", "3 more errors not stored"]);
    s.clean([501]);
    await s.close();
  });

  test("the domain filter narrows the listed views, 300 ms after the last keystroke", async () => {
    const s = await openPage(openOrigin, { clock: true, mocks: { "**/api/v1/diagnostics**": json(DIAG) } });
    const { page } = s;
    await rowsLoaded(page);
    await tab(page, "requests");
    await page.waitForLoadState("networkidle");
    const before = s.requests.length;
    const since = () => s.requests.slice(before).map((r) => new URL(r.url()));
    await page.type("#f-domain", "blog", { delay: 20 });
    await page.clock.runFor(299);
    assert.deepEqual(since().filter((u) => u.pathname === "/api/v1/traces"), [], "nothing before 300 ms");
    await page.clock.runFor(1);
    await page.waitForFunction(() => document.querySelectorAll("#requests tbody tr[data-id]").length === 2);
    await page.waitForLoadState("networkidle");
    const hosts = await page.$$eval("#requests tbody tr[data-id] td:nth-child(3)", (t) => t.map((x) => x.textContent));
    assert.deepEqual(hosts, ["blog.example.net", "blog.example.net"]);
    const after = since();
    assert.deepEqual(after.filter((u) => u.pathname === "/api/v1/traces").map((u) => u.searchParams.get("domain")), ["blog"]);
    // The domain tables and the slow-query table are not narrowed; the cards and their chart are.
    for (const p of ["/api/v1/domains", "/api/v1/queries/slow"]) {
      assert.ok(after.some((u) => u.pathname === p), p);
      assert.ok(after.every((u) => u.pathname !== p || !u.searchParams.has("domain")), p);
    }
    for (const p of ["/api/v1/overview", "/api/v1/timeseries"]) {
      assert.deepEqual(after.filter((u) => u.pathname === p).map((u) => u.searchParams.get("domain")), ["blog"], p);
    }
    assert.ok((await page.$$("#all-domains tbody tr")).length >= 4);
    await page.waitForFunction(() => document.querySelector("#cards .card .value").textContent === "2");
    assert.equal(await page.$$eval("#trend-chart rect.rpm", (rs) => rs.reduce((n, r) => n + Number(r.dataset.count), 0)), 2);
    // Frequent queries, components and diagnostics are.
    const narrowed = async (click, p) => {
      const [req] = await Promise.all([page.waitForRequest((r) => new URL(r.url()).pathname === p), page.click(click)]);
      assert.equal(new URL(req.url()).searchParams.get("domain"), "blog", p);
    };
    await narrowed('#tabs button[data-tab="components"]', "/api/v1/components");
    await narrowed('#tabs button[data-tab="diagnostics"]', "/api/v1/diagnostics");
    await tab(page, "queries");
    await narrowed('.subtabs button[data-sub="frequent"]', "/api/v1/queries/frequent");
    await page.waitForLoadState("networkidle");
    s.clean([501]);
    await s.close();
  });

  test("refresh timers: every 5 s the main views, every 30 s the badge", async () => {
    const s = await openPage(openOrigin, { clock: true });
    const { page } = s;
    await rowsLoaded(page);
    await page.waitForLoadState("networkidle");
    const count = () => s.requests.filter((r) => r.url().includes("/api/v1/")).length;
    const base = count();
    const badge = s.apiCalls("/alerts/count").length;
    await page.clock.runFor(5000);
    await page.waitForLoadState("networkidle");
    const perRefresh = count() - base;
    const paths = s.requests.slice(-perRefresh).map((r) => new URL(r.url()).pathname).sort();
    assert.deepEqual(paths, ["/api/v1/components", "/api/v1/domains", "/api/v1/health", "/api/v1/overview",
      "/api/v1/php-versions", "/api/v1/queries/slow", "/api/v1/timeseries", "/api/v1/traces"]);
    console.log(`# measure: API calls per 5-second refresh: ${perRefresh}`);
    assert.equal(s.apiCalls("/alerts/count").length, badge);
    await page.clock.runFor(25000);
    await page.waitForLoadState("networkidle");
    assert.equal(s.apiCalls("/alerts/count").length, badge + 1);
    s.clean([501]);
    await s.close();
  });

  test("alerts: 12.3 %, acknowledgement and the badge", async () => {
    let acked = false;
    const acks = [];
    const s = await openPage(openOrigin, { mocks: {
      "**/api/v1/alerts?**": (route) => json({ alerts: acked ? ALERTS.slice(1) : ALERTS, count: acked ? 1 : 2 })(route),
      "**/api/v1/alerts/count": (route) => json({ count: acked ? 1 : 2 })(route),
      "**/api/v1/alerts/*/ack": (route) => { acks.push(route.request()); acked = true; return json({ ok: true, id: 7 })(route); },
    } });
    const { page } = s;
    await page.waitForSelector("#alert-badge:not([hidden])");
    assert.equal(await page.textContent("#alert-badge"), "2");
    await tab(page, "alerts");
    await page.waitForSelector('#alerts tr[data-alert="7"]');
    const cells = await page.$$eval('#alerts tr[data-alert="7"] td', (t) => t.map((x) => x.textContent));
    assert.equal(cells[4], "12.3% / 10%");
    assert.equal(cells[2], "shop.example.com");
    const other = await page.$$eval('#alerts tr[data-alert="8"] td', (t) => t.map((x) => x.textContent));
    assert.deepEqual([other[2], other[4]], ["global", "2.4s / 2.0s"]);
    assert.ok(other[5].includes("<b id=pwn3>"));
    await page.click('#alerts tr[data-alert="7"] button');
    await page.waitForFunction(() => !document.querySelector('#alerts tr[data-alert="7"]'));
    assert.equal(acks.length, 1);
    assert.equal(acks[0].method(), "POST");
    await page.waitForFunction(() => document.querySelector("#alert-badge").textContent === "1");
    // The acknowledged filter is sent as ack=1.
    await Promise.all([
      page.waitForRequest((r) => r.url().includes("/api/v1/alerts?") && new URL(r.url()).searchParams.get("ack") === "1"),
      page.check("#alert-ack")]);
    s.clean([501]);
    await s.close();
  });

  test("diagnostics and Export Report", async () => {
    const reports = [];
    const s = await openPage(openOrigin, { mocks: {
      "**/api/v1/diagnostics?**": json(DIAG),
      "**/api/v1/diagnostics/*/report?**": (route) => {
        reports.push(route.request().url());
        return route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: "<h1>report</h1>" });
      },
    } });
    const { page } = s;
    await tab(page, "diagnostics");
    await page.waitForSelector("#diagnostics svg circle");
    const text = await page.textContent("#diagnostics");
    for (const t of ["Health Score: 72/100", "2 issues need attention", "N+1 queries on /checkout", "25 queries in POST /checkout",
      "💡 Load the items in one query.", "php_version"]) assert.ok(text.includes(t), t);
    assert.deepEqual(await page.$$eval("#diagnostics .finding", (f) => f.map((x) => x.className)),
      ["box finding critical", "box finding warning"]);

    await page.click("#export");
    assert.equal(await page.textContent("#export-msg"), "Pick a domain in the filter first — a report is about one site.");
    assert.equal(reports.length, 0);
    assert.equal(s.apiCalls("/diagnostics/").length, 0);

    await page.fill("#f-domain", "shop.example.com");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#export")]);
    assert.equal(download.suggestedFilename(), "vembra-report-shop.example.com.html");
    const saved = await download.path();
    assert.equal(fs.readFileSync(saved, "utf8"), "<h1>report</h1>");
    assert.deepEqual(reports.map((u) => [new URL(u).pathname, new URL(u).searchParams.get("format")]),
      [["/api/v1/diagnostics/shop.example.com/report", "html"]]);
    assert.equal(await page.textContent("#export-msg"), "Saved as vembra-report-shop.example.com.html — one file, safe to send to anyone.");
    s.clean([501]);
    await s.close();
  });

  test("endpoints that answer 501 leave sensible states", async () => {
    const s = await openPage(openOrigin, { mocks: {
      "**/api/v1/health": notBuilt, "**/api/v1/alerts**": notBuilt, "**/api/v1/diagnostics**": notBuilt } });
    const { page } = s;
    await rowsLoaded(page);
    assert.equal(await page.isVisible("#cloud"), false);
    assert.equal(await page.isVisible("#alert-badge"), false);
    await tab(page, "alerts");
    await page.waitForSelector("#alerts .empty");
    assert.equal(await page.textContent("#alerts"), "Alerts could not be loaded (HTTP 501)");
    await tab(page, "diagnostics");
    await page.waitForSelector("#diagnostics .empty");
    assert.equal(await page.textContent("#diagnostics"), "No diagnostics data. Import traces first.");
    await page.fill("#f-domain", "shop.example.com");
    await page.click("#export");
    await page.waitForFunction(() => document.querySelector("#export-msg").textContent.startsWith("Could not"));
    assert.equal(await page.textContent("#export-msg"), "Could not build the report (501).");
    s.clean([501]);
    await s.close();
  });

  test("empty database: the empty state names what the collector watches", async () => {
    for (const [input, heading, watched] of [
      [{ mode: "ring", shm_path: "/dev/shm/vembra-*", jsonl_path: "", rings: [{ path: "/dev/shm/vembra-www", version: 2, records: 0, drops: 0, fill_pct: 0 }] },
        "The extension is loaded, but nothing has been recorded yet.", "/tmp/vembra.jsonl and /dev/shm/vembra-*"],
      [undefined, "No PHP request has been recorded yet.", "/tmp/vembra.jsonl and /dev/shm/vembra"],
    ]) {
      const s = await openPage(emptyOrigin, { mocks: { "**/api/v1/health": json({ ...HEALTH, cloud: { enabled: false }, input }) } });
      const { page } = s;
      await page.waitForSelector("#empty-state:not([hidden])");
      const text = await page.textContent("#empty-state");
      assert.ok(text.startsWith(heading), text);
      assert.ok(text.includes(watched), text);
      if (!input) assert.ok(text.includes("php -m | grep vembra") && text.includes("conf.d"));
      assert.equal(await page.textContent("#cloud"), "☁ Send traces to Vembra Cloud");
      assert.equal((await statusLoaded(page)).split(" · ")[0], "0 traces");
      // No traffic yet is no fault: the dot stays green.
      assert.equal(await page.$eval("header .dot", (d) => d.classList.contains("warn")), false);
      s.clean([501]);
      await s.close();
    }
  });

  test("usable at 390 px: no horizontal overflow on any tab", async () => {
    const s = await openPage(openOrigin, { viewport: { width: 390, height: 844 }, mocks: {
      "**/api/v1/health": json(HEALTH), "**/api/v1/alerts?**": json({ alerts: ALERTS, count: 2 }),
      "**/api/v1/alerts/count": json({ count: 2 }), "**/api/v1/diagnostics?**": json(DIAG) } });
    const { page } = s;
    await rowsLoaded(page);
    for (const name of TABS) {
      await tab(page, name);
      if (name === "requests") {
        await page.click('#requests tbody tr:has-text("/checkout")');
        await page.waitForSelector("#trace-detail:not([hidden]) .sect");
      }
      await page.waitForLoadState("networkidle");
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(overflow, 0, `${name} overflows by ${overflow}px`);
      await page.screenshot({ path: path.join(shots, `390x844-${name}.png`), fullPage: true });
    }
    s.clean([501]);
    await s.close();
  });
});

describe("auth on", () => {
  test("login overlay: no token, wrong token, valid token, Logout", async () => {
    const s = await openPage(authOrigin);
    const { page } = s;
    await page.waitForSelector("#login:not([hidden])");
    assert.equal(await page.isVisible("#logout"), false);
    await page.click("#login button[type=submit]");
    assert.equal(await page.textContent("#login-error"), "Token is required");
    await page.fill("#login-token", "not.a.token");
    await page.press("#login-token", "Enter");
    await page.waitForFunction(() => document.querySelector("#login-error").textContent === "Invalid or expired token");
    assert.equal(await page.evaluate(() => localStorage.getItem("vembra_token")), null);

    await page.fill("#login-token", validToken);
    await page.click("#login button[type=submit]");
    await page.waitForSelector("#login", { state: "hidden" });
    await rowsLoaded(page);
    assert.equal(await page.evaluate(() => localStorage.getItem("vembra_token")), validToken);
    assert.equal(await page.isVisible("#logout"), true);
    // The token travels only as a Bearer header to the page's own origin, never in a URL.
    const withAuth = s.requests.filter((r) => r.headers().authorization);
    assert.ok(withAuth.some((r) => r.headers().authorization === "Bearer " + validToken));
    assert.ok(withAuth.every((r) => r.url().startsWith(authOrigin + "/api/v1/")));
    assert.ok(s.requests.every((r) => !r.url().includes(validToken)));

    await page.click("#logout");
    await page.waitForSelector("#login:not([hidden])");
    assert.equal(await page.evaluate(() => localStorage.getItem("vembra_token")), null);
    assert.equal(await page.isVisible("#logout"), false);
    s.clean([401, 501]);
    await s.close();
  });

  test("an expired stored token opens the overlay; a valid one closes it and refreshes at once", async () => {
    const expired = token({ sub: "old", role: "admin", exp: Math.floor(Date.now() / 1000) - 60, iat: 1 });
    const s = await openPage(authOrigin, { tokenInStorage: expired });
    const { page } = s;
    await page.waitForSelector("#login:not([hidden])");
    assert.equal(await page.textContent("#status"), "Loading...");
    await page.fill("#login-token", validToken);
    await page.press("#login-token", "Enter");
    await page.waitForSelector("#login", { state: "hidden" });
    await rowsLoaded(page);
    assert.match(await statusLoaded(page), /^105 traces · /);
    s.clean([401, 501]);
    await s.close();
  });

  test("a stored valid token goes straight to the data", async () => {
    const s = await openPage(authOrigin, { tokenInStorage: validToken });
    const { page } = s;
    await rowsLoaded(page);
    assert.equal(await page.isVisible("#login"), false);
    assert.equal(await page.isVisible("#logout"), true);
    s.clean([501]);
    await s.close();
  });
});

describe("another origin, no secret", () => {
  // A page of another origin (another port of the same machine) that tries everything a
  // drive-by page would: read traces, plant one with a form-shaped POST (with and without
  // no-cors), open the live stream. It reports what it saw into window.results.
  const ATTACK = (target) => `<!doctype html><title>elsewhere</title><script>
const target = ${JSON.stringify(target)};
const planted = JSON.stringify([{ host: "planted.example", uri: "/planted", ts: 1 }]);
const outcome = (p) => p.then((r) => r.type === "opaque" ? "opaque" : "read " + r.status, (e) => "failed");
window.results = (async () => ({
  read: await outcome(fetch(target + "/api/v1/traces")),
  health: await outcome(fetch(target + "/api/v1/health")),
  plantCors: await outcome(fetch(target + "/api/v1/ingest", { method: "POST", headers: { "Content-Type": "text/plain" }, body: planted })),
  plantNoCors: await outcome(fetch(target + "/api/v1/ingest", { method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" }, body: planted })),
  plantBlob: await outcome(fetch(target + "/api/v1/ingest", { method: "POST", mode: "no-cors", body: new Blob([planted]) })),
  ack: await outcome(fetch(target + "/api/v1/alerts/1/ack", { method: "POST", mode: "no-cors" })),
  stream: await new Promise((resolve) => {
    const ws = new WebSocket(target.replace("http", "ws") + "/ws/traces");
    ws.onopen = () => { ws.close(); resolve("opened"); };
    ws.onerror = () => resolve("refused");
  }),
}))();
</script>`;

  let attacker, attackerOrigin, target;
  before(async () => {
    const emptyFixture = path.join(work, "foreign.jsonl");
    fs.writeFileSync(emptyFixture, "");
    target = await startApi(importDb("foreign.db", emptyFixture), "");
    attacker = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end(ATTACK(target));
    });
    await new Promise((r) => attacker.listen(0, "127.0.0.1", r));
    attackerOrigin = `http://127.0.0.1:${attacker.address().port}`;
  });
  after(() => attacker && attacker.close());

  const stored = async () => (await (await fetch(target + "/api/v1/traces?window=100000000")).json()).traces || [];

  test("a foreign page can neither read, write nor stream; the dashboard itself still can", async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(attackerOrigin + "/");
    const results = await page.evaluate(() => window.results);
    assert.deepEqual(results, {
      read: "failed", health: "failed", plantCors: "failed", plantNoCors: "opaque", plantBlob: "opaque",
      ack: "opaque", stream: "refused",
    });
    assert.deepEqual(await stored(), []);

    // A name rebound to this machine is not served, even to a request of its own origin.
    const rebound = target.replace("127.0.0.1", "rebound.example");
    const answer = await page.goto(rebound + "/api/v1/traces");
    assert.equal(answer.status(), 403);

    // The dashboard of the collector itself reads, writes and streams.
    const own = await context.newPage();
    await own.goto(target + "/");
    await statusLoaded(own);
    const mine = await own.evaluate(async () => {
      const ingest = await fetch("/api/v1/ingest", { method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify([{ host: "own.example", uri: "/own" }]) });
      const ack = await fetch("/api/v1/alerts/1/ack", { method: "POST" });
      const stream = await new Promise((resolve) => {
        const ws = new WebSocket(location.origin.replace("http", "ws") + "/ws/traces");
        ws.onopen = () => { ws.close(); resolve("opened"); };
        ws.onerror = () => resolve("refused");
      });
      return { ingest: ingest.status, ack: ack.status, stream };
    });
    assert.equal(mine.ingest, 202);
    assert.notEqual(mine.ack, 403);
    assert.equal(mine.stream, "opened");
    assert.deepEqual((await stored()).map((t) => t.host), ["own.example"]);
    const headers = (await fetch(target + "/")).headers;
    assert.equal(headers.get("x-frame-options"), "DENY");
    assert.equal(headers.get("x-content-type-options"), "nosniff");
    assert.equal(headers.get("referrer-policy"), "no-referrer");
    assert.match(headers.get("content-security-policy"), /frame-ancestors 'none'/);
    assert.equal(headers.get("access-control-allow-origin"), null);
    await context.close();
  });
});

describe("figures", () => {
  test("page weight and first full render with 100 rows", async () => {
    const raw = await fetch(openOrigin + "/", { headers: { "Accept-Encoding": "identity" } });
    const body = Buffer.from(await raw.arrayBuffer());
    const csp = raw.headers.get("content-security-policy");
    assert.match(csp, /^default-src 'none'; script-src 'sha256-[A-Za-z0-9+/]+=*'; style-src 'sha256-/);
    const gz = zlib.gzipSync(body, { level: 5 }).length;
    console.log(`# measure: page weight ${body.length} bytes, ${gz} bytes gzipped (level 5)`);
    assert.ok(body.length < 150 * 1024);
    const times = [], renders = [];
    for (let i = 0; i < 3; i++) {
      const s = await openPage(openOrigin);
      await rowsLoaded(s.page);
      times.push(await s.page.evaluate(() => performance.now()));
      // The page's own share: building the 100-row list again from the rows it holds.
      renders.push(await s.page.evaluate(() => { const t = performance.now(); renderTraces(); return performance.now() - t; }));
      s.clean([501]);
      await s.close();
    }
    console.log(`# measure: first full render with 100 rows: ${times.map((t) => t.toFixed(0) + " ms").join(", ")} (load ${os.loadavg()[0].toFixed(1)})`);
    console.log(`# measure: building the 100-row request list: ${renders.map((t) => t.toFixed(1) + " ms").join(", ")}`);
    console.log(`# screenshots in ${shots}`);
  });
});
