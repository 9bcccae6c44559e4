// The OTLP exporter of the built binary against a receiver on loopback that decodes what arrives
// with the OTLP definitions compiled by the OpenTelemetry project (the protobufjs module in
// @opentelemetry/otlp-transformer), never with the collector's own code. Traces come from the
// extension simulator's JSONL output, and every span is checked against the line it came from.
//
// Run: node --test tests/otlp/otlp_export.test.mjs (ctest does, with VEMBRA_BINARY and VEMBRA_SIM
// set). The npm packages come from package-lock.json (scripts/setup-debian.sh runs npm ci).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
let root;
try {
  root = require("@opentelemetry/otlp-transformer/build/src/generated/root.js");
} catch (e) {
  console.error("@opentelemetry/otlp-transformer is not installed: run npm ci in tests/otlp (scripts/setup-debian.sh does)");
  throw e;
}
const ExportRequest = root.opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest;
const ExportResponse = root.opentelemetry.proto.collector.trace.v1.ExportTraceServiceResponse;

const BIN = process.env.VEMBRA_BINARY || path.resolve(here, "../../build/vembra-collector");
const SIM = process.env.VEMBRA_SIM || path.resolve(here, "../../build/tools/vembra-sim");
const work = fs.mkdtempSync(path.join(os.tmpdir(), "vembra-otlp-"));
after(() => fs.rmSync(work, { recursive: true, force: true }));

const SERVER = 2, CLIENT = 3, ERROR = 2;

// ---------- the receiver ----------

const receivers = [];
const children = [];
// Whatever a failed case left behind must not keep the run alive.
after(() => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
  for (const s of receivers) s.closeAllConnections?.(), s.close();
});

// Records every request with its body inflated and decoded; answer(req) gives the status,
// headers and body of each answer (200 with an empty ExportTraceServiceResponse by default).
async function receiver(answer = () => ({ status: 200 })) {
  const got = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      let body = Buffer.concat(chunks);
      if (req.headers["content-encoding"] === "gzip") body = zlib.gunzipSync(body);
      const r = { path: req.url, headers: req.headers, body };
      if (req.headers["content-type"] === "application/x-protobuf") {
        r.decoded = ExportRequest.toObject(ExportRequest.decode(body), { longs: String, bytes: Buffer, defaults: false });
      } else {
        r.json = JSON.parse(body.toString("utf8"));
      }
      got.push(r);
      const a = answer(r);
      const out = a.body ?? (req.headers["content-type"] === "application/json"
        ? Buffer.from("{}") : Buffer.from(ExportResponse.encode(ExportResponse.create({})).finish()));
      res.writeHead(a.status, { "content-type": req.headers["content-type"], ...(a.headers || {}) });
      res.end(out);
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  receivers.push(server);
  return { got, url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((ok) => server.close(ok)) };
}

// ---------- the collector ----------

function simTraces(file, count, seed) {
  execFileSync(SIM, ["-jsonl", file, "-count", String(count), "-seed", String(seed)]);
  return fs.readFileSync(file, "utf8").trim().split("\n").map((l) => JSON.parse(l));
}

function freePort() {
  return new Promise((ok) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => ok(p)); });
  });
}

function writeConfig(dir, jsonl, otlp) {
  const lines = [
    "[input]", `jsonl_path = "${jsonl}"`, `shm_path = "${dir}/no-ring"`, `control_path = ""`,
    "[storage]", `db_path = "${dir}/traces.db"`,
    "[collector]", `mode = "jsonl"`, "poll_interval_ms = 20", "flush_interval_s = 1",
    "[otlp]", ...Object.entries(otlp).map(([k, v]) => `${k} = ${typeof v === "number" ? v : JSON.stringify(v)}`),
  ];
  const file = path.join(dir, "collector.toml");
  fs.writeFileSync(file, lines.join("\n") + "\n");
  return file;
}

// Starts "daemon -c" (or "serve -c ... -addr"); the OTEL_* variables of this process never leak in.
function start(args, env = {}) {
  const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("OTEL_")));
  const child = spawn(BIN, args, { env: { ...clean, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  children.push(child);
  child.log = "";
  child.stdout.on("data", (d) => (child.log += d));
  child.stderr.on("data", (d) => (child.log += d));
  child.exited = new Promise((ok) => child.on("exit", (code, sig) => ok({ code, sig })));
  return child;
}

async function stop(child) {
  child.kill("SIGTERM");
  const { code } = await child.exited;
  assert.equal(code, 0, child.log);
}

async function until(what, cond, ms = 20000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 25));
  }
}

// ---------- the decoded request in one shape ----------

const hexOf = (b) => Buffer.from(b).toString("hex");

function anyValue(v) {
  if ("stringValue" in v) return v.stringValue;
  if ("intValue" in v) return BigInt(v.intValue);
  if ("doubleValue" in v) return Number(v.doubleValue);
  if ("boolValue" in v) return v.boolValue;
  throw new Error(`unexpected value ${JSON.stringify(v)}`);
}
const attrs = (list = []) => Object.fromEntries(list.map((kv) => [kv.key, anyValue(kv.value)]));

// Spans with their resource, from a protobuf-decoded or an OTLP JSON request.
function spansOf(req, json = false) {
  const out = [];
  const id = (v) => (v === undefined ? "" : json ? v : hexOf(v));
  for (const rs of (json ? req.json : req.decoded).resourceSpans) {
    const resource = attrs(rs.resource.attributes);
    for (const ss of rs.scopeSpans) {
      for (const s of ss.spans) {
        out.push({
          traceId: id(s.traceId), spanId: id(s.spanId), parentSpanId: id(s.parentSpanId),
          name: s.name, kind: s.kind, start: BigInt(s.startTimeUnixNano), end: BigInt(s.endTimeUnixNano),
          attrs: attrs(s.attributes), status: s.status?.code ?? 0, scope: ss.scope,
          events: (s.events || []).map((e) => ({ name: e.name, time: BigInt(e.timeUnixNano), attrs: attrs(e.attributes) })),
          resource,
        });
      }
    }
  }
  return out;
}

const ns = (ms) => BigInt(Math.round(ms * 1e6));

// Every span of trace t checked against its JSONL line; returns the trace's ids.
function checkTrace(t, spans, { statement, service, resourceExtra = {} }) {
  const root = spans.find((s) => s.attrs["vembra.trace_id"] === t.id && s.kind === SERVER);
  assert.ok(root, `no SERVER span for trace ${t.id}`);
  const start = BigInt(t.ts) * 1000000000n;
  const [pathPart, query] = t.uri.split(/\?(.*)/s);
  assert.equal(root.name, `${t.method} ${pathPart}`);
  assert.equal(root.parentSpanId, "");
  assert.equal(root.traceId.length, 32);
  assert.equal(root.spanId.length, 16);
  assert.equal(root.start, start);
  assert.equal(root.end, start + ns(t.duration_ms));
  assert.equal(root.attrs["http.request.method"], t.method);
  assert.equal(root.attrs["url.path"], pathPart);
  assert.equal(root.attrs["url.query"], query || undefined);
  assert.equal(root.attrs["http.response.status_code"], BigInt(t.status));
  assert.equal(root.attrs["server.address"], t.host);
  assert.equal(root.attrs["vembra.level"], t.level);
  assert.equal(root.attrs["vembra.n_plus_one"], Boolean(t.n1));
  assert.equal(root.attrs["vembra.wordpress"], Boolean(t.wp));
  assert.equal(root.attrs["vembra.cpu.user_ms"], t.cpu_user_ms);
  assert.equal(root.attrs["vembra.memory.peak_mb"], t.memory_peak_mb);
  if (t.db_count !== undefined) {
    assert.equal(root.attrs["vembra.db.count"], BigInt(t.db_count));
    assert.equal(root.attrs["vembra.db.duration_ms"], t.db_ms);
  }
  if (t.app) assert.equal(root.attrs["vembra.app"], t.app);
  assert.equal(root.status, t.status >= 500 ? ERROR : 0);

  const wantEvents = [
    ...(t.errors || []).map((e) => ({ name: "exception", time: start + ns(e.t), attrs: { "exception.type": e.type, "exception.message": e.msg } })),
    ...(t.marks || []).map((m) => ({ name: m.n, time: start + ns(m.t), attrs: {} })),
  ];
  assert.deepEqual(root.events, wantEvents);

  assert.deepEqual(root.resource, {
    "service.name": service ?? t.host,
    "host.name": os.hostname(),
    "service.instance.id": os.hostname(),
    "process.runtime.name": "php",
    ...(t.php_ver ? { "process.runtime.version": t.php_ver } : {}),
    ...resourceExtra,
  });

  const children = spans.filter((s) => s.traceId === root.traceId && s !== root);
  assert.equal(children.length, (t.queries || []).length + (t.http_calls || []).length);
  for (const c of children) {
    assert.equal(c.parentSpanId, root.spanId);
    assert.equal(c.kind, CLIENT);
  }
  // Children keep the order of the trace's lists: queries first, then HTTP calls.
  (t.queries || []).forEach((q, i) => {
    const c = children[i];
    assert.equal(c.start, start + ns(q.t));
    assert.equal(c.end, start + ns(q.t) + ns(q.ms));
    assert.equal(c.attrs["db.system.name"], "mysql");
    assert.equal(c.attrs["db.response.returned_rows"], BigInt(q.rows || 0));
    if (statement === "full") assert.equal(c.attrs["db.query.text"], q.sql);
    if (statement === "fingerprint") {
      const text = c.attrs["db.query.text"];
      assert.ok(!/'[^']*'|\b\d+\b/.test(text.replace(/`[^`]*`/g, "")), `literal left in ${text}`);
      assert.equal(text.split(" ")[0].toUpperCase(), q.sql.trim().split(" ")[0].toUpperCase());
    }
    if (statement === "none") assert.equal(c.attrs["db.query.text"], undefined);
    if (q.bt?.length) assert.equal(c.attrs["code.stacktrace"], q.bt.map((f) => `${f.f}:${f.l}\n`).join(""));
  });
  (t.http_calls || []).forEach((h, i) => {
    const c = children[(t.queries || []).length + i];
    assert.equal(c.start, start + ns(h.t));
    assert.equal(c.end, start + ns(h.t) + ns(h.ms));
    assert.equal(c.attrs["url.full"], h.url);
    if (h.status) assert.equal(c.attrs["http.response.status_code"], BigInt(h.status));
  });
  return [root, ...children].map((s) => `${s.traceId}/${s.spanId}/${s.parentSpanId}`);
}

// ---------- the cases ----------

const jsonl = path.join(work, "traces.jsonl");
const traces = simTraces(jsonl, 60, 11);
const idsByTrace = new Map();

test("the simulator's mix holds what the mapping must show", () => {
  assert.ok(traces.some((t) => t.errors?.length), "no trace with PHP errors");
  assert.ok(traces.some((t) => t.http_calls?.length), "no trace with outgoing HTTP calls");
  assert.ok(traces.some((t) => t.status >= 500), "no 5xx trace");
  assert.ok(traces.some((t) => t.queries?.some((q) => q.bt?.length)), "no query with a backtrace");
});

test("http/protobuf with gzip: spans, parents, times, attributes and events as the traces say", async () => {
  const rx = await receiver();
  const dir = fs.mkdtempSync(path.join(work, "pb-"));
  const cfg = writeConfig(dir, jsonl, {
    endpoint: `${rx.url}/v1/traces`, headers: "x-api-key=s3cret%20value,x-team=core",
    db_statement: "full", resource_attributes: "deployment.environment=prod",
  });
  const d = start(["daemon", "-c", cfg]);
  await until("every trace", () => rx.got.flatMap((r) => spansOf(r)).filter((s) => s.kind === SERVER).length >= traces.length);
  await stop(d);

  for (const r of rx.got) {
    assert.equal(r.path, "/v1/traces");
    assert.equal(r.headers["content-type"], "application/x-protobuf");
    assert.equal(r.headers["content-encoding"], "gzip");
    assert.equal(r.headers["x-api-key"], "s3cret value");
    assert.equal(r.headers["x-team"], "core");
  }
  const spans = rx.got.flatMap((r) => spansOf(r));
  assert.equal(spans[0].scope.name, "vembra-collector");
  for (const t of traces) {
    idsByTrace.set(t.id, checkTrace(t, spans, { statement: "full", resourceExtra: { "deployment.environment": "prod" } }));
  }
  const all = spans.map((s) => s.spanId);
  assert.equal(new Set(all).size, all.length, "span ids repeat");
  assert.match(d.log, new RegExp(`OTLP: +${rx.url}/v1/traces \\(http/protobuf, gzip, sample 100 %\\)`));
  assert.ok(!d.log.includes("s3cret"), "a header value reached the log");
  await rx.close();
});

test("http/json from the environment: OTLP JSON mapping, same ids as before", async () => {
  const rx = await receiver();
  const dir = fs.mkdtempSync(path.join(work, "json-"));
  const cfg = writeConfig(dir, jsonl, { db_statement: "fingerprint" });
  const d = start(["daemon", "-c", cfg], {
    OTEL_EXPORTER_OTLP_ENDPOINT: `${rx.url}/base/`,
    OTEL_EXPORTER_OTLP_PROTOCOL: "http/json",
    OTEL_EXPORTER_OTLP_COMPRESSION: "none",
    OTEL_EXPORTER_OTLP_HEADERS: "authorization=Bearer%20t0k3n",
    OTEL_SERVICE_NAME: "shop",
    OTEL_RESOURCE_ATTRIBUTES: "team=web,host.name=from-env",
    OTEL_EXPORTER_OTLP_TIMEOUT: "5000",
  });
  await until("every trace", () => rx.got.flatMap((r) => spansOf(r, true)).filter((s) => s.kind === SERVER).length >= traces.length);
  await stop(d);

  for (const r of rx.got) {
    assert.equal(r.path, "/base/v1/traces");
    assert.equal(r.headers["content-type"], "application/json");
    assert.equal(r.headers["content-encoding"], undefined);
    assert.equal(r.headers.authorization, "Bearer t0k3n");
    // The JSON mapping: hex ids, integer enums, 64-bit integers and times as decimal strings.
    for (const rs of r.json.resourceSpans) {
      for (const s of rs.scopeSpans.flatMap((ss) => ss.spans)) {
        assert.match(s.traceId, /^[0-9a-f]{32}$/);
        assert.match(s.spanId, /^[0-9a-f]{16}$/);
        if (s.parentSpanId !== undefined) assert.match(s.parentSpanId, /^[0-9a-f]{16}$/);
        assert.ok(s.kind === SERVER || s.kind === CLIENT, `kind ${s.kind}`);
        if (s.status) assert.equal(typeof s.status.code, "number");
        assert.match(s.startTimeUnixNano, /^\d+$/);
        for (const a of s.attributes) if ("intValue" in a.value) assert.equal(typeof a.value.intValue, "string");
      }
    }
  }
  const spans = rx.got.flatMap((r) => spansOf(r, true));
  for (const t of traces) {
    const ids = checkTrace(t, spans, { statement: "fingerprint", service: "shop",
      resourceExtra: { team: "web", "host.name": "from-env" } });
    assert.deepEqual(ids, idsByTrace.get(t.id), `ids of trace ${t.id} differ between exports`);
  }
  assert.ok(!d.log.includes("t0k3n"), "a header value reached the log");
  await rx.close();
});

test("backend down: back-off, the buffer kept across a restart and replayed, nothing lost", async () => {
  let down = true;
  const rx = await receiver(() => (down ? { status: 503, headers: { "retry-after": "1" } } : { status: 200 }));
  const dir = fs.mkdtempSync(path.join(work, "down-"));
  const cfg = writeConfig(dir, jsonl, { endpoint: `${rx.url}/v1/traces`, db_statement: "none" });
  const first = start(["daemon", "-c", cfg]);
  await until("a refused request", () => rx.got.length >= 1);
  await new Promise((ok) => setTimeout(ok, 2500));  // at least one retry after Retry-After
  await stop(first);
  const refused = rx.got.length;
  assert.ok(refused >= 2, `expected a retry, got ${refused} request(s)`);
  assert.ok(fs.readdirSync(path.join(dir, "otlp-buffer")).length > 0, "nothing buffered");

  down = false;
  const second = start(["daemon", "-c", cfg]);
  const delivered = () => new Set(rx.got.slice(refused).flatMap((r) => spansOf(r))
    .filter((s) => s.kind === SERVER).map((s) => s.attrs["vembra.trace_id"]));
  // A file leaves the buffer once the backend's answer is read; a stop before that keeps it
  // for the next start, so the test waits for both.
  const buffered = () => fs.readdirSync(path.join(dir, "otlp-buffer"));
  await until("the buffered traces", () => delivered().size >= traces.length && buffered().length === 0);
  await stop(second);
  assert.deepEqual([...delivered()].sort(), traces.map((t) => t.id).sort());
  assert.deepEqual(buffered(), []);
  // Replayed spans carry the ids of the first export.
  const spans = rx.got.slice(refused).flatMap((r) => spansOf(r));
  for (const t of traces) assert.deepEqual(checkTrace(t, spans, { statement: "none" }), idsByTrace.get(t.id));
  await rx.close();
});

test("a 400 is dropped and counted, and serve shows it on /metrics and the health endpoint", async () => {
  const rx = await receiver(() => ({ status: 400, body: Buffer.from("bad spans") }));
  const dir = fs.mkdtempSync(path.join(work, "bad-"));
  const cfg = writeConfig(dir, jsonl, { endpoint: `${rx.url}/v1/traces`, protocol: "http/json" });
  const port = await freePort();
  const s = start(["serve", "-c", cfg, "-addr", `127.0.0.1:${port}`]);
  const metric = (text, name) => Number((text.match(new RegExp(`^${name} (\\d+)$`, "m")) || [])[1]);
  let text = "";
  const end = Date.now() + 20000;
  while (!(metric(text, "vembra_otlp_dropped_traces_total") >= traces.length)) {
    assert.ok(Date.now() < end, `timed out waiting for the drops on /metrics:\n${text}\n${s.log}`);
    await new Promise((ok) => setTimeout(ok, 100));
    try { text = await (await fetch(`http://127.0.0.1:${port}/metrics`)).text(); } catch { /* not listening yet */ }
  }
  const health = await (await fetch(`http://127.0.0.1:${port}/api/v1/health`)).json();
  await stop(s);
  assert.equal(metric(text, "vembra_otlp_exported_traces_total"), 0);
  assert.ok(metric(text, "vembra_otlp_failed_requests_total") >= 1);
  assert.equal(metric(text, "vembra_otlp_buffered_files"), 0);
  assert.equal(health.otlp.enabled, true);
  assert.equal(health.otlp.endpoint, `${rx.url}/v1/traces`);
  assert.equal(health.otlp.last_status, 400);
  assert.equal(health.otlp.last_error, "HTTP 400");
  assert.deepEqual(fs.readdirSync(path.join(dir, "otlp-buffer")), []);
  await rx.close();
});
