// The flame graph of `sptrace flame` in a real headless Chromium, driven over
// the DevTools protocol: the page loads without console errors, shows the
// frames of the trace, zooms on click, highlights a search and reports its
// share, and shows hostile names as text without running anything.
//
//   node --experimental-websocket flame_browser_test.mjs SPTRACE MAKE_TRACE WORKDIR
// Exit status: 0 passed, 1 failed, 77 skipped (no chromium, no WebSocket).
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const SKIP = 77;
const [sptrace, makeTrace, workArg] = process.argv.slice(2);
if (!sptrace || !makeTrace) {
  console.error("usage: flame_browser_test.mjs SPTRACE MAKE_TRACE [WORKDIR]");
  process.exit(2);
}
const chromium = ["/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"].find((p) => fs.existsSync(p));
if (!chromium) {
  console.log("SKIP: no Chromium found (install the Debian package chromium)");
  process.exit(SKIP);
}
if (typeof WebSocket === "undefined") {
  console.log("SKIP: this Node has no WebSocket (Node 20 needs --experimental-websocket)");
  process.exit(SKIP);
}

const work = fs.mkdtempSync(path.join(workArg || os.tmpdir(), "flame-browser-"));
const failures = [];
function expect(ok, what) {
  if (!ok) failures.push(what);
  console.log((ok ? "ok   " : "FAIL ") + what);
}

// ---- the trace -----------------------------------------------------------
const EVIL_METHOD = "</script><script>alert(1)</script>";
const ODD_METHOD = "q\"'\\\u00e9\u6f22";  // quote, apostrophe, backslash, é, a CJK character
const header =
  "$\t#\tnumberOfThreads\tthreadID\tthreadName\tcurrentEpisode\tcurrentTime\n" +
  "$\t@\tthreadStackSize\tthreadStateInHex\tthreadStateInDec\tthreadName\tthreadID\n" +
  "$\t%\tmethodName\tdeclaringClassName\n";
const thread = (name, id, frames) =>
  `@\t${frames.length}\t5h\t5\t${name}\t${id}\n` + frames.map((f) => `%\t${f}\n`).join("") + "&\tfalse\n";
let text = header;
text += "#\t4\t1\t<img src=x onerror=alert(2)>\t0\t1000000000\n";
text += thread("main", 1, ["work\tLapp/Main;", "main\tLapp/Main;"]);
text += thread("worker", 2, ["compute\tLapp/Worker;", "run\tLjava/lang/Thread;"]);
text += thread("evil</title><script>alert(3)</script>", 3, [`${EVIL_METHOD}\tLx/Evil;`, "main\tLx/Evil;"]);
text += thread("odd", 4, [`${ODD_METHOD}\tLx/Q;`]);
text += "!\t1000500000\n";
text += "#\t2\t1\tmain\t0\t1100000000\n";
text += thread("main", 1, ["work\tLapp/Main;", "main\tLapp/Main;"]);
text += thread("worker", 2, ["compute\tLapp/Worker;", "run\tLjava/lang/Thread;"]);
text += "!\t1100500000\n";
const TOTAL = 6;  // thread samples, all runnable

const textPath = path.join(work, "trace.txt");
const tracePath = path.join(work, "names<script>.trace");
const htmlPath = path.join(work, "flame.html");
fs.writeFileSync(textPath, Buffer.from(text, "utf8"));
execFileSync(makeTrace, [textPath, tracePath]);
execFileSync(sptrace, ["flame", tracePath, "-o", htmlPath]);

// ---- the browser ---------------------------------------------------------
const profile = path.join(work, "profile");
const args = ["--headless", "--remote-debugging-port=0", `--user-data-dir=${profile}`, "--disable-gpu",
  "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--window-size=1200,800", "about:blank"];
if (process.getuid && process.getuid() === 0) args.unshift("--no-sandbox");
const browser = spawn(chromium, args, { stdio: ["ignore", "ignore", "pipe"] });
let browserLog = "";
browser.stderr.on("data", (d) => { browserLog += d; });
let exitCode = 1;
const watchdog = setTimeout(() => finish("timed out after 60 s"), 60000);

async function finish(error) {
  clearTimeout(watchdog);
  if (error) failures.push(error);
  // Wait for the browser to be gone, since its helper processes may still be
  // writing into the profile directory while it is removed.
  const gone = browser.exitCode !== null || browser.signalCode !== null
    ? Promise.resolve()
    : new Promise((resolve) => browser.once("exit", resolve));
  try { browser.kill("SIGKILL"); } catch (e) { /* already gone */ }
  await Promise.race([gone, new Promise((resolve) => setTimeout(resolve, 5000))]);
  if (failures.length) {
    console.log(`${failures.length} check(s) failed`);
    if (error) console.log(browserLog.slice(-2000));
  } else {
    console.log("all checks passed");
    // A scratch directory left behind is no failure of the page.
    try {
      fs.rmSync(work, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
    } catch (e) {
      console.log(`note: could not remove ${work}: ${e.message}`);
    }
  }
  exitCode = failures.length ? 1 : 0;
  process.exit(exitCode);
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

async function main() {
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

  const { targetId } = await send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
  const page = (method, params) => send(method, params, sessionId);
  const evaluate = async (expression) => {
    const r = await page("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error("evaluate failed: " + JSON.stringify(r.exceptionDetails));
    return r.result.value;
  };
  await page("Page.enable");
  await page("Runtime.enable");
  await page("Log.enable");
  // Anything that runs alert() would be caught here, as would a real dialog below.
  await page("Page.addScriptToEvaluateOnNewDocument", {
    source: "window.__ran = []; for (const f of ['alert','confirm','prompt']) window[f] = (m) => { window.__ran.push(f + ':' + m); };",
  });
  await page("Page.navigate", { url: "file://" + htmlPath });
  await waitFor(() => events.some((e) => e.method === "Page.loadEventFired"), 20000, "the page to load");
  await new Promise((r) => setTimeout(r, 300));  // let late errors arrive

  const problems = events.filter((e) =>
    e.method === "Runtime.exceptionThrown" ||
    (e.method === "Runtime.consoleAPICalled" && ["error", "assert", "warning"].includes(e.params.type)) ||
    (e.method === "Log.entryAdded" && ["error", "warning"].includes(e.params.entry.level)) ||
    e.method === "Page.javascriptDialogOpening");
  expect(problems.length === 0, "page loads without console errors, exceptions or dialogs" +
    (problems.length ? ": " + JSON.stringify(problems).slice(0, 800) : ""));

  const frames = await evaluate("Array.from(document.querySelectorAll('#chart .f')).map(d => d.textContent)");
  for (const want of ["all", "app/Main.main", "app/Main.work", "java/lang/Thread.run", "app/Worker.compute", "x/Evil.main"])
    expect(frames.includes(want), `shows frame ${want}`);
  expect(frames.includes("x/Evil." + EVIL_METHOD), "a </script><script> method name shows as its own text");
  expect(frames.includes("x/Q." + ODD_METHOD), "quotes, backslash and non-ASCII show as they are");
  const ran = await evaluate("window.__ran");
  expect(Array.isArray(ran) && ran.length === 0, "no name ran any script" + (ran && ran.length ? ": " + ran : ""));
  expect(await evaluate("document.scripts.length") === 2, "the page holds only its own two scripts");
  expect(await evaluate("document.querySelectorAll('img, iframe, object, embed').length") === 0,
    "no element came out of a name");
  const title = await evaluate("document.getElementById('title').textContent");
  expect(title.includes("names<script>.trace") && title.includes("state runnable"), `title names file and filters: ${title}`);
  const totals = await evaluate("document.getElementById('totals').textContent");
  expect(totals.startsWith(`${TOTAL} samples in 2 passes`), `totals on top: ${totals}`);

  // Search through real key input: highlight and share.
  await evaluate("document.getElementById('search').focus()");
  await page("Input.insertText", { text: "Main\\.work" });
  const hits = await evaluate("Array.from(document.querySelectorAll('#chart .f.hit')).map(d => d.textContent)");
  expect(hits.length === 1 && hits[0] === "app/Main.work", `search highlights app/Main.work: ${JSON.stringify(hits)}`);
  const share = await evaluate("document.getElementById('match').textContent");
  expect(share === "Matched: 2 of 6 samples (33.33%)", `search reports the share: ${share}`);

  // Tooltip, zoom on click and reset, through real mouse events.
  const box = await evaluate(`(() => { const d = Array.from(document.querySelectorAll('#chart .f'))
      .find(d => d.textContent === 'app/Worker.compute' || d.textContent === 'java/lang/Thread.run');
      const r = d.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2, name: d.textContent,
      w: r.width, chart: document.getElementById('chart').clientWidth }; })()`);
  await page("Input.dispatchMouseEvent", { type: "mouseMoved", x: box.x, y: box.y });
  const tip = await evaluate("document.getElementById('tip').hidden ? '' : document.getElementById('tip').textContent");
  expect(tip === `${box.name}\n2 samples (33.33%)`, `tooltip gives count and share: ${JSON.stringify(tip)}`);
  expect(box.w < box.chart * 0.5, "before zoom the frame is a part of the width");
  for (const type of ["mousePressed", "mouseReleased"])
    await page("Input.dispatchMouseEvent", { type, x: box.x, y: box.y, button: "left", clickCount: 1 });
  const zoomed = await evaluate(`Array.from(document.querySelectorAll('#chart .f'))
      .filter(d => d.textContent === ${JSON.stringify(box.name)}).map(d => d.getBoundingClientRect().width)`);
  expect(zoomed.length === 1 && zoomed[0] > box.chart * 0.95, `click zooms ${box.name} to the full width: ${zoomed}`);
  expect(!(await evaluate("Array.from(document.querySelectorAll('#chart .f')).some(d => d.textContent === 'app/Main.work')")),
    "zoom hides frames outside the clicked one");
  await evaluate("document.getElementById('reset').click()");
  expect(await evaluate("Array.from(document.querySelectorAll('#chart .f')).some(d => d.textContent === 'app/Main.work')"),
    "reset shows the whole graph again");
  ws.close();
}

main().then(() => finish(), (e) => finish(String(e && e.stack || e)));
