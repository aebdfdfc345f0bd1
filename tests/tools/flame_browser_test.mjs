// The flame graph of `sptrace flame` in a real headless Chromium, driven over
// the DevTools protocol: the page loads without console errors, draws the
// frames of the trace, zooms on click, highlights a search and reports its
// share, and shows hostile names as text without running anything.
//
//   node --experimental-websocket flame_browser_test.mjs SPTRACE MAKE_TRACE WORKDIR
// Exit status: 0 passed, 1 failed, 77 skipped (no chromium, no WebSocket).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { SKIP, cannotRun, launch, checker } from "./browser.mjs";

const [sptrace, makeTrace, workArg] = process.argv.slice(2);
if (!sptrace || !makeTrace) {
  console.error("usage: flame_browser_test.mjs SPTRACE MAKE_TRACE [WORKDIR]");
  process.exit(2);
}
const why = cannotRun();
if (why) {
  console.log("SKIP: " + why);
  process.exit(SKIP);
}

const work = fs.mkdtempSync(path.join(workArg || os.tmpdir(), "flame-browser-"));
const c = checker();
const expect = c.expect;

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
const browser = await launch(work, { width: 1200, height: 800 });
let status = 1;
try {
  const p = await browser.open(htmlPath);
  const evaluate = p.evaluate;
  const problems = p.problems();
  expect(problems.length === 0, "page loads without console errors, exceptions or dialogs" +
    (problems.length ? ": " + JSON.stringify(problems).slice(0, 800) : ""));

  const frames = await evaluate("sptraceFlame.labels().map(l => l.text)");
  for (const want of ["all", "app/Main.main", "app/Main.work", "java/lang/Thread.run", "app/Worker.compute", "x/Evil.main"])
    expect(frames.includes(want), `shows frame ${want}`);
  // A frame too narrow for its whole name is drawn shortened; its tooltip gives the whole name, as text.
  const evil = await evaluate(`sptraceFlame.labels().find(l => l.name === ${JSON.stringify("x/Evil." + EVIL_METHOD)})`);
  expect(evil && evil.text.split("\u2026").every((piece) => evil.name.includes(piece)), `a </script><script> method name is drawn as text: ${evil && evil.text}`);
  if (evil) {
    const w = await evaluate(`sptraceFlame.where(${evil.node})`);
    await p.mouse("mouseMoved", w.x + w.w / 2, w.y + w.h / 2);
    const t = await evaluate("document.querySelector('.fg-tip').textContent");
    expect(t.startsWith("x/Evil." + EVIL_METHOD + "\n"), `its tooltip shows the whole name as text: ${JSON.stringify(t)}`);
  }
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
  const note = await evaluate("document.getElementById('footnote').textContent");
  expect(note.length > 0, `the page says what a sample is: ${note}`);

  // Search through real key input: highlight and share.
  await evaluate("document.querySelector('.fg-search').focus()");
  await p.type("Main\\.work");
  const hits = await evaluate("sptraceFlame.labels().filter(l => l.hit).map(l => l.text)");
  expect(hits.length === 1 && hits[0] === "app/Main.work", `search highlights app/Main.work: ${JSON.stringify(hits)}`);
  const share = await evaluate("document.querySelector('.fg-match').textContent");
  expect(share === "Matched: 2 of 6 samples (33.33%)", `search reports the share: ${share}`);

  // Tooltip, zoom on click and reset, through real mouse events.
  const node = await evaluate("sptraceFlame.labels().find(l => l.text === 'app/Worker.compute').node");
  const box = await evaluate(`sptraceFlame.where(${node})`);
  await p.mouse("mouseMoved", box.x + box.w / 2, box.y + box.h / 2);
  const tip = await evaluate("(() => { const t = document.querySelector('.fg-tip'); return t.hidden ? '' : t.textContent; })()");
  expect(tip === "app/Worker.compute\ntotal 2 samples (33.33%)\nself  2 samples (33.33%)",
    `tooltip gives count and share: ${JSON.stringify(tip)}`);
  expect(box.w < box.width * 0.5, "before zoom the frame is a part of the width");
  await p.click(box.x + box.w / 2, box.y + box.h / 2);
  const zoomed = await evaluate(`sptraceFlame.where(${node})`);
  expect(zoomed && zoomed.w > zoomed.width * 0.95, `click zooms app/Worker.compute to the full width: ${zoomed && zoomed.w}`);
  expect(!(await evaluate("sptraceFlame.labels().some(l => l.text === 'app/Main.work')")),
    "zoom hides frames outside the clicked one");
  await evaluate("document.querySelector('.fg-reset').click()");
  expect(await evaluate("sptraceFlame.labels().some(l => l.text === 'app/Main.work')"),
    "reset shows the whole graph again");
  status = c.done();
} catch (e) {
  c.fail(String(e && e.stack || e));
  status = c.done();
  console.log(browser.log().slice(-2000));
} finally {
  await browser.close();
}
if (status === 0) {
  // A scratch directory left behind is no failure of the page.
  try {
    fs.rmSync(work, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  } catch (e) {
    console.log(`note: could not remove ${work}: ${e.message}`);
  }
}
process.exit(status);
