// The timeline page on hand-made data in a real headless Chromium: lanes and the episodes band, the stack
// under the pointer (a pass's own, or a column's most frequent with its share), a time range picked by
// dragging that shows its flame graph, zoom with its note on what a column holds, the range in the URL
// fragment, and hostile names shown as text.
//
//   node --experimental-websocket timeline_page_test.mjs TEMPLATE WORKDIR
// Exit status: 0 passed, 1 failed, 77 skipped (no chromium, no WebSocket).
import fs from "node:fs";
import path from "node:path";
import { SKIP, cannotRun, launch, checker, fillTemplate } from "./browser.mjs";

const [template, workArg] = process.argv.slice(2);
const why = cannotRun();
if (why) { console.log("SKIP: " + why); process.exit(SKIP); }
const work = fs.mkdtempSync(path.join(workArg || "/tmp", "timeline-page-"));
const c = checker();

const EVIL = "x/E.</script><script>alert(1)</script>";
const TAB = "x/T.a\tb";
const ODD = "x/Q.\u{1F600}\"'";
const EVIL_THREAD = "evil</title><script>alert(2)</script>";
const names = ["", "app/Main.main", "app/Main.work", "java/lang/Thread.run", "jdk/internal/misc/Unsafe.park", EVIL, TAB, ODD];
// Nodes: 0 root, 1 Main.main, 2 Main.work, 3 ODD, 4 Thread.run, 5 park, 6 EVIL, 7 TAB.
const tree = [0, 14, 2, 1, 12, 2, 2, 10, 0, 7, 2, 0, 3, 2, 2, 4, 1, 0, 5, 1, 1, 6, 1, 0];
const hist = [], histAt = [0];
for (let col = 0; col < 10; col++) {
  if (col === 2 || col === 3) hist.push(3, 1, 2, 1); else hist.push(2, 1);
  histAt.push(hist.length / 2);
}
const data = {
  title: "Timeline of t<script>.trace", totals: "3 threads, 12 passes", note: "", flameWhat: "state running, native",
  names, tree,
  groups: [{
    file: "t<script>.trace", start: 0, span: 10, columns: 10, colSeconds: 1, passes: [1, 1, 2, 2, 1, 1, 1, 1, 1, 1],
    episodes: ["compile", "serve<b>"], episodeRuns: [0, 5, 0, 5, 5, 1],
    hist, histAt,
    lanes: [
      { name: "main", id: 1, samples: 12, active: 12, runs: [0, 2, 1, 2, 1, 1, 2, 2, 1, 3, 2, 1, 4, 6, 1, 2, 1, 1] },
      { name: EVIL_THREAD, id: 3, samples: 5, active: 5, runs: [5, 5, 3, 7, 1, 1] },
      { name: "pool-1", id: 2, samples: 12, active: 0, runs: [0, 2, 4, 5, 1, 1, 2, 2, 4, 5, 2, 2, 4, 6, 4, 5, 1, 1] },
    ],
  }],
};
const page = path.join(work, "timeline.html");
fillTemplate(template, data, page);

const browser = await launch(work, { width: 1400, height: 900 });
let status = 1;
try {
  const p = await browser.open(page);
  const ev = p.evaluate;
  const tip = () => ev("(() => { const t = document.getElementById('tip'); return t.hidden ? '' : t.textContent; })()");
  const where = (li, col) => ev(`sptraceTimeline.where(0, ${li}, ${col})`);
  const flameTotal = () => ev("sptraceFlame.model().total[0]");
  const problems = p.problems();
  c.expect(problems.length === 0, "loads without console errors" + (problems.length ? ": " + JSON.stringify(problems).slice(0, 600) : ""));
  c.expect((await ev("window.__ran")).length === 0 && await ev("document.scripts.length") === 2 &&
    await ev("document.querySelectorAll('b, img').length") === 0, "no name ran a script or made an element");
  c.expect(await ev("document.getElementById('title').textContent") === "Timeline of t<script>.trace", "title as text");
  const legend = await ev("document.getElementById('legend').textContent");
  c.expect(["idle", "running", "native", "blocked", "waiting", "sleeping", "other"].every((s) => legend.includes(s)),
    `legend names the state classes: ${legend}`);
  c.expect(await flameTotal() === 12, "the flame graph of the whole run counts the page's samples");
  c.expect((await ev("document.getElementById('detail').textContent")).includes("each column summarises about 1.2 passes"),
    `the note says what a column holds: ${await ev("document.getElementById('detail').textContent")}`);

  // Hover: one pass's own stack; a column's most frequent stack with its share; hostile names as text.
  let w = await where(0, 0);
  await p.mouse("mouseMoved", w.x, w.y);
  let t = await tip();
  c.expect(t.startsWith("main\n0.000\u20131.000 s, 1 pass\nrunning; the pass's stack:\n  app/Main.work\n  app/Main.main"),
    `hover on one pass shows its stack: ${JSON.stringify(t)}`);
  w = await where(0, 2);
  await p.mouse("mouseMoved", w.x, w.y);
  t = await tip();
  c.expect(t.includes("2 passes") && t.includes("most frequent stack: 1 of 2 samples (50.0%):\n  " + ODD + "\n  app/Main.main"),
    `hover on a summarised column shows the most frequent stack and its share: ${JSON.stringify(t)}`);
  w = await where(1, 7);
  await p.mouse("mouseMoved", w.x, w.y);
  t = await tip();
  c.expect(t.startsWith(EVIL_THREAD + "\n") && t.includes("blocked") && t.includes("  " + TAB + "\n  " + EVIL + "\n  java/lang/Thread.run"),
    `hostile thread and frame names show as text: ${JSON.stringify(t)}`);
  w = await where(2, 3);
  await p.mouse("mouseMoved", w.x, w.y);
  t = await tip();
  c.expect(t.includes("waiting") && t.includes("2 of 2 samples (100.0%)") && t.includes("jdk/internal/misc/Unsafe.park"),
    `hover on a parked lane: ${JSON.stringify(t)}`);
  w = await where(-1, 6);
  await p.mouse("mouseMoved", w.x, w.y);
  t = await tip();
  c.expect(t.startsWith("episode serve<b>"), `hover on the band names the episode: ${JSON.stringify(t)}`);

  // Drag a range across columns 2 and 3: its flame graph.
  const a = await where(0, 2), b = await where(0, 4);
  const colW = (b.x - a.x) / 2;
  await p.drag(a.x - colW / 4, a.y, b.x - colW * 0.4, a.y);
  const sel = await ev("sptraceTimeline.selection()");
  c.expect(sel && sel.c0 === 2 && sel.c1 === 4, `dragging selects columns 2 to 4: ${JSON.stringify(sel)}`);
  c.expect(await flameTotal() === 4, `the range's flame graph holds its 4 samples: ${await flameTotal()}`);
  const labels = await ev("sptraceFlame.labels().map(l => l.name)");
  c.expect(labels.includes(ODD) && labels.includes("app/Main.work"), `the range's frames are drawn: ${JSON.stringify(labels)}`);
  c.expect((await ev("document.getElementById('flame-title').textContent")).includes("2.000\u20134.000 s: 4 samples"),
    "the flame graph says which range it shows");
  c.expect(await ev("location.hash") === "#sel=0:2:4", "the range is in the URL fragment");

  // Zoom to the range: the note says finer detail needs --from/--to.
  await ev("document.getElementById('zoom').click()");
  const zn = await ev("document.getElementById('detail').textContent");
  c.expect(zn.includes("each column summarises about 2.0 passes") && zn.includes("--from 2.000 --to 4.000"),
    `zoomed, the note says what a column holds and how to see more: ${zn}`);
  const z2 = await where(0, 2), z3 = await where(0, 3);
  c.expect(z3.x - z2.x > colW * 3, "zoomed columns are wider");
  await ev("document.getElementById('whole').click()");
  c.expect(!(await ev("document.getElementById('detail').textContent")).includes("--from"), "the whole run again");

  // A click without a drag clears the range.
  const cl = await where(0, 8);
  await p.click(cl.x, cl.y);
  c.expect(await ev("sptraceTimeline.selection()") === null && await flameTotal() === 12, "a click clears the range");

  // The fragment reopens the range.
  const p2 = await browser.open(page, { hash: "#sel=0:0:2" });
  c.expect(await p2.evaluate("sptraceFlame.model().total[0]") === 2, "a link reopens the range");
  c.expect(p2.problems().length === 0, "the reopened page has no console errors");
  status = c.done();
} catch (e) {
  c.fail(String(e && e.stack || e));
  status = c.done();
} finally {
  await browser.close();
}
if (status === 0) fs.rmSync(work, { recursive: true, force: true });
process.exit(status);
