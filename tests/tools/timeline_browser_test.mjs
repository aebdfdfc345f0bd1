// `sptrace timeline` on a real trace file in a real headless Chromium: one lane per thread, the busiest
// first, coloured by state class; the episodes band; the stack under the pointer; the flame graph of a
// dragged range; the same filters as the other views; one group of lanes per input file; hostile names as
// text.
//
//   node --experimental-websocket timeline_browser_test.mjs SPTRACE MAKE_TRACE WORKDIR
// Exit status: 0 passed, 1 failed, 77 skipped (no chromium, no WebSocket).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { SKIP, cannotRun, launch, checker } from "./browser.mjs";

const [sptrace, makeTrace, workArg] = process.argv.slice(2);
const why = cannotRun();
if (why) { console.log("SKIP: " + why); process.exit(SKIP); }
const work = fs.mkdtempSync(path.join(workArg || os.tmpdir(), "timeline-browser-"));
const c = checker();

const EVIL_THREAD = "evil</title><script>alert(3)</script>";
const EVIL_METHOD = "</script><script>alert(1)</script>";
const header =
  "$\t#\tnumberOfThreads\tthreadID\tthreadName\tcurrentEpisode\tcurrentTime\n" +
  "$\t@\tthreadStackSize\tthreadStateInHex\tthreadStateInDec\tthreadName\tthreadID\n" +
  "$\t%\tmethodName\tdeclaringClassName\n";
const thread = (name, id, state, frames) =>
  `@\t${frames.length}\t${state.toString(16).toUpperCase()}h\t${state}\t${name}\t${id}\n` +
  frames.map((f) => `%\t${f}\n`).join("") + "&\tfalse\n";
let text = header;
for (let pass = 0; pass < 6; pass++) {
  const t = 1000000000 + pass * 100000000;
  text += pass < 3 ? `#\t4\t1\tcompile\t0\t${t}\n` : `#\t4\t2\tserve<b>\t0\t${t}\n`;
  text += thread("main", 1, 0x5, pass < 3 ? ["work\tLapp/Main;", "main\tLapp/Main;"]
    : ["compute\tLapp/Worker;", "main\tLapp/Main;"]);
  text += thread("pool", 2, 0x291, ["park\tLjdk/internal/misc/Unsafe;", "run\tLjava/lang/Thread;"]);
  text += thread(EVIL_THREAD, 3, 0x401, [`${EVIL_METHOD}\tLx/Evil;`, "run\tLjava/lang/Thread;"]);
  // A tab in a thread name, and a character outside the BMP as the VM writes it (a surrogate pair, each half
  // in three bytes), where SMILE stands.
  text += thread("tab\there", 4, 0x291, ["wait\tLq/SMILE;", "run\tLjava/lang/Thread;"]);
  text += `!\t${t + 500000}\n`;
}
const textPath = path.join(work, "trace.txt");
const tracePath = path.join(work, "run<1>.trace");
const smile = Buffer.from([0xed, 0xa0, 0xbd, 0xed, 0xb8, 0x80]);
fs.writeFileSync(textPath, Buffer.concat(text.split("SMILE").flatMap((part, k) => (k ? [smile, Buffer.from(part)] : [Buffer.from(part)]))));
execFileSync(makeTrace, [textPath, tracePath]);
// More (column, stack) counts than the page keeps for ranges: 2,000 passes of 160 threads, each thread's
// stack one of two that take turns every four passes, so that cells of two columns halve the counts.
const wideParts = [header];
for (let pass = 0; pass < 2000; pass++) {
  const t = 1000000000 + pass * 10000000;
  let part = `#\t160\t0\t\t0\t${t}\n`;
  for (let th = 0; th < 160; th++)
    part += thread(`w${th}`, th + 1, 0x5, [`leaf${(pass >> 2) & 1}\tLu/U${th};`, "a\tLa/A;"]);
  wideParts.push(part + `!\t${t + 500000}\n`);
}
fs.writeFileSync(path.join(work, "wide.txt"), wideParts.join(""));
execFileSync(makeTrace, [path.join(work, "wide.txt"), path.join(work, "wide.trace")]);
const many = path.join(work, "many.html");
execFileSync(sptrace, ["timeline", path.join(work, "wide.trace"), "-o", many]);
const one = path.join(work, "one.html"), two = path.join(work, "two.html"), only = path.join(work, "only.html");
execFileSync(sptrace, ["timeline", tracePath, "-o", one]);
execFileSync(sptrace, ["timeline", tracePath, tracePath, "-o", two]);
execFileSync(sptrace, ["timeline", tracePath, "--thread", "^main$", "-o", only]);

const browser = await launch(work, { width: 1400, height: 900 });
let status = 1;
try {
  const p = await browser.open(one);
  const ev = p.evaluate;
  const problems = p.problems();
  c.expect(problems.length === 0, "loads without console errors" + (problems.length ? ": " + JSON.stringify(problems).slice(0, 600) : ""));
  c.expect((await ev("window.__ran")).length === 0 && await ev("document.scripts.length") === 2 &&
    await ev("document.querySelectorAll('b, img').length") === 0, "no name ran a script or made an element");
  const lanes = await ev("sptraceTimeline.lanes(0)");
  c.expect(JSON.stringify(lanes) === JSON.stringify(["main", EVIL_THREAD, "pool", "tab\there"]),
    `one lane per thread, the busiest first: ${JSON.stringify(lanes)}`);
  c.expect(await ev("sptraceTimeline.columns(0)") === 6, "six passes make six columns");
  const title = await ev("document.getElementById('title').textContent");
  c.expect(title.startsWith("Timeline of ") && title.includes("run<1>.trace"), `title names the file: ${title}`);

  const d = (li, col) => ev(`sptraceTimeline.describe(0, ${li}, ${col}).join("\\n")`);
  c.expect(await d(0, 0) === "main\n0.000\u20130.100 s, 1 pass\nrunning; the pass's stack:\n  app/Main.work\n  app/Main.main",
    `main's first pass: ${JSON.stringify(await d(0, 0))}`);
  c.expect((await d(0, 4)).includes("  app/Worker.compute\n  app/Main.main"), "main's later passes run Worker.compute");
  c.expect((await d(1, 2)).includes("blocked") && (await d(1, 2)).includes("  x/Evil." + EVIL_METHOD + "\n  java/lang/Thread.run"),
    `a blocked thread with a hostile frame: ${JSON.stringify(await d(1, 2))}`);
  c.expect((await d(2, 5)).includes("waiting"), "the parked pool thread is waiting");
  c.expect((await d(3, 1)).startsWith("tab\there\n") && (await d(3, 1)).includes("  q/\u{1F600}.wait\n"),
    `a tab in a thread name and a character outside the BMP show as they are: ${JSON.stringify(await d(3, 1))}`);
  c.expect((await d(-1, 4)).startsWith("episode serve<b> #2"), `the band shows the episode: ${JSON.stringify(await d(-1, 4))}`);

  // Hover with the real mouse.
  const w = await ev("sptraceTimeline.where(0, 1, 3)");
  await p.mouse("mouseMoved", w.x, w.y);
  const tip = await ev("(() => { const t = document.getElementById('tip'); return t.hidden ? '' : t.textContent; })()");
  c.expect(tip.startsWith(EVIL_THREAD + "\n"), `hover shows the thread under the pointer: ${JSON.stringify(tip)}`);

  // The whole run's flame graph counts running samples only (as sptrace flame does); a range shows its own.
  c.expect(await ev("sptraceFlame.model().total[0]") === 6, "the whole run's flame graph: main's 6 running samples");
  const a = await ev("sptraceTimeline.where(0, 0, 3)"), b = await ev("sptraceTimeline.where(0, 0, 5)");
  const col = (b.x - a.x) / 2;
  await p.drag(a.x - col * 0.4, a.y, b.x + col * 0.45, a.y);
  c.expect(JSON.stringify(await ev("sptraceTimeline.selection()")) === JSON.stringify({ g: 0, c0: 3, c1: 6 }),
    `dragging selects the last three passes: ${JSON.stringify(await ev("sptraceTimeline.selection()"))}`);
  const names = await ev("sptraceFlame.labels().map(l => l.name)");
  c.expect(await ev("sptraceFlame.model().total[0]") === 3 && names.includes("app/Worker.compute") &&
    !names.includes("app/Main.work"), `the range's flame graph: ${JSON.stringify(names)}`);

  // Two files: one group each. A thread filter: one lane.
  const p2 = await browser.open(two);
  c.expect(await p2.evaluate("sptraceTimeline.groups()") === 2 && p2.problems().length === 0, "two files give two groups");
  const p3 = await browser.open(only);
  c.expect(JSON.stringify(await p3.evaluate("sptraceTimeline.lanes(0)")) === '["main"]', "--thread picks the lanes");

  // The page keeps range counts in cells of two columns, every sample in them; a range widens to whole cells
  // and says so; the note says what a cell is; the stack under the pointer is the pass's own.
  const p4 = await browser.open(many);
  const data = await p4.evaluate("JSON.parse(document.getElementById('sptrace-data').textContent)");
  const g = data.groups[0];
  const kept = g.hist.length / 2;
  c.expect(g.columns === 2000 && g.histCell === 2 && kept <= 300000 && kept === 160000,
    `range counts in cells of two columns: ${g.columns} columns, cells of ${g.histCell}, ${kept} counts`);
  c.expect(await p4.evaluate("sptraceFlame.model().total[0]") === 320000, "the cells keep every sample");
  await p4.evaluate("sptraceTimeline.select(0, 5, 9)");
  c.expect(await p4.evaluate("sptraceFlame.model().total[0]") === 160 * 6, "a range takes the whole cells it touches");
  const ft = await p4.evaluate("document.getElementById('flame-title').textContent");
  c.expect(ft.includes("0.040\u20130.100 s") && ft.includes("widened"), `the flame graph says the range was widened: ${ft}`);
  const detail = await p4.evaluate("document.getElementById('detail').textContent");
  c.expect(detail.includes("counted in steps of 2 columns"), `the note says what a range cell is: ${detail}`);
  const hover = await p4.evaluate("sptraceTimeline.describe(0, 0, 5).join('\\n')");
  c.expect(hover.includes("  u/U0.leaf1\n  a/A.a"), `the stack under the pointer is the pass's own: ${JSON.stringify(hover)}`);
  c.expect(p4.problems().length === 0, "the page of many counts has no console errors");
  status = c.done();
} catch (e) {
  c.fail(String(e && e.stack || e));
  status = c.done();
} finally {
  await browser.close();
}
if (status === 0) fs.rmSync(work, { recursive: true, force: true });
process.exit(status);
