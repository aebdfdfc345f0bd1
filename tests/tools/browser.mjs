// browser.mjs - a headless Chromium driven over the DevTools protocol, for the page tests and the page
// benchmark: open a file, evaluate expressions, send real mouse and key input, collect console problems.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const SKIP = 77;

export function findChromium() {
  return ["/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"].find((p) => fs.existsSync(p));
}

// Returns the reason why no browser test can run here, or "".
export function cannotRun() {
  if (!findChromium()) return "no Chromium found (install the Debian package chromium)";
  if (typeof WebSocket === "undefined") return "this Node has no WebSocket (Node 20 needs --experimental-websocket)";
  return "";
}

async function waitFor(pred, ms, what) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > until) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Starts the browser; the result's close() waits for it to be gone before its profile is removed.
export async function launch(workDir, { width = 1200, height = 800 } = {}) {
  const profile = fs.mkdtempSync(path.join(workDir || os.tmpdir(), "chromium-"));
  const args = ["--headless", "--remote-debugging-port=0", `--user-data-dir=${profile}`, "--disable-gpu",
    "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
    `--window-size=${width},${height}`, "about:blank"];
  if (process.getuid && process.getuid() === 0) args.unshift("--no-sandbox");
  const proc = spawn(findChromium(), args, { stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  proc.stderr.on("data", (d) => { log += d; });
  const portFile = path.join(profile, "DevToolsActivePort");
  const [port, wsPath] = (await waitFor(() => fs.existsSync(portFile) && fs.readFileSync(portFile, "utf8").trim(),
    20000, "DevToolsActivePort")).split("\n");
  const ws = new WebSocket(`ws://127.0.0.1:${port}${wsPath}`);
  await new Promise((res, rej) => { ws.onopen = res; ws.onerror = () => rej(new Error("WebSocket failed")); });
  let nextId = 1;
  const pending = new Map();
  const events = [];
  ws.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    if (msg.id && pending.has(msg.id)) {
      const { res, rej } = pending.get(msg.id);
      pending.delete(msg.id);
      msg.error ? rej(new Error(JSON.stringify(msg.error))) : res(msg.result);
    } else if (msg.method) {
      events.push(msg);
    }
  };
  const send = (method, params = {}, sessionId) => new Promise((res, rej) => {
    const id = nextId++;
    pending.set(id, { res, rej });
    ws.send(JSON.stringify({ id, method, params, sessionId }));
  });

  // A new tab with a file loaded; alert() and its kin are caught into window.__ran.
  async function open(file, { hash = "" } = {}) {
    const { targetId } = await send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
    const page = (method, params) => send(method, params, sessionId);
    const mine = () => events.filter((e) => e.sessionId === sessionId);
    const evaluate = async (expression) => {
      const r = await page("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
      if (r.exceptionDetails) throw new Error("evaluate failed: " + JSON.stringify(r.exceptionDetails).slice(0, 1500));
      return r.result.value;
    };
    await page("Page.enable");
    await page("Runtime.enable");
    await page("Log.enable");
    await page("Page.addScriptToEvaluateOnNewDocument", {
      source: "window.__ran = []; for (const f of ['alert','confirm','prompt']) window[f] = (m) => { window.__ran.push(f + ':' + m); };",
    });
    const loaded = mine().length;
    const t0 = Date.now();
    await page("Page.navigate", { url: "file://" + file + hash });
    await waitFor(() => mine().slice(loaded).some((e) => e.method === "Page.loadEventFired"), 60000, "the page to load");
    const loadMs = Date.now() - t0;
    await new Promise((r) => setTimeout(r, 200));  // let late errors arrive
    const problems = () => mine().filter((e) =>
      e.method === "Runtime.exceptionThrown" ||
      (e.method === "Runtime.consoleAPICalled" && ["error", "assert", "warning"].includes(e.params.type)) ||
      (e.method === "Log.entryAdded" && ["error", "warning"].includes(e.params.entry.level)) ||
      e.method === "Page.javascriptDialogOpening");
    const mouse = async (type, x, y, extra = {}) => page("Input.dispatchMouseEvent", { type, x, y, ...extra });
    const click = async (x, y) => {
      await mouse("mouseMoved", x, y);
      for (const type of ["mousePressed", "mouseReleased"]) await mouse(type, x, y, { button: "left", clickCount: 1 });
    };
    const drag = async (x0, y0, x1, y1) => {
      await mouse("mouseMoved", x0, y0);
      await mouse("mousePressed", x0, y0, { button: "left", clickCount: 1 });
      for (let k = 1; k <= 5; k++) await mouse("mouseMoved", x0 + (x1 - x0) * k / 5, y0 + (y1 - y0) * k / 5, { buttons: 1 });
      await mouse("mouseReleased", x1, y1, { button: "left", clickCount: 1 });
    };
    const type = async (text) => page("Input.insertText", { text });
    const screenshot = async (out) => {
      const r = await page("Page.captureScreenshot", { format: "png" });
      fs.writeFileSync(out, Buffer.from(r.data, "base64"));
    };
    return { page, evaluate, problems, mouse, click, drag, type, screenshot, loadMs };
  }

  async function close() {
    try { ws.close(); } catch (e) { /* gone */ }
    const gone = proc.exitCode !== null || proc.signalCode !== null
      ? Promise.resolve() : new Promise((resolve) => proc.once("exit", resolve));
    try { proc.kill("SIGKILL"); } catch (e) { /* already gone */ }
    await Promise.race([gone, new Promise((resolve) => setTimeout(resolve, 5000))]);
    try { fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 }); } catch (e) { /* left */ }
  }
  return { open, close, log: () => log };
}

// Checks counted and printed as they go; done() exits 0 when all passed.
export function checker() {
  const failures = [];
  let passed = 0;
  return {
    expect(ok, what) {
      if (ok) passed++; else failures.push(what);
      console.log((ok ? "ok   " : "FAIL ") + what);
    },
    fail(what) { failures.push(what); console.log("FAIL " + what); },
    done() {
      console.log(`${passed} passed, ${failures.length} failed`);
      return failures.length ? 1 : 0;
    },
  };
}

// The page template with its data put in, as sptrace does: the JSON goes where @DATA@ stands, with every '<'
// escaped so that no name can close the data element.
export function fillTemplate(templatePath, data, outPath) {
  const json = JSON.stringify(data).replace(/</g, "\\u003c").replace(/>/g, "\\u003e").replace(/&/g, "\\u0026");
  const t = fs.readFileSync(templatePath, "utf8");
  const at = t.indexOf("@DATA@");
  fs.writeFileSync(outPath, t.slice(0, at) + json + t.slice(at + 6));
}
