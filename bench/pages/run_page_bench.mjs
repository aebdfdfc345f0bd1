// run_page_bench.mjs - the pages of sptrace in a real headless Chromium beside speedscope on the same data.
//
//   node --experimental-websocket bench/pages/run_page_bench.mjs SPTRACE MAKE_PAGE_TRACE SPEEDSCOPE_DIR WORKDIR
//        [--stacks 5000,50000] [--reps 5] [--hour THREADS,SECONDS,PASSES_PER_SECOND]
//
// For each size it writes a trace of that many distinct stacks, makes `sptrace flame` of it and the folded
// stacks of `sptrace collapse` for speedscope (loaded from its installed files the way its own command line
// does, no network), and times in the same browser: first render (navigation to the first frame drawn with
// the data), zoom into a frame, reset, and a search. Each action is timed from the input event to the second
// animation frame after it, the median of --reps; "frame floor" is that wait alone, with no action. Then the
// timeline of a long run: page size, first render and a range selection. speedscope's "Left Heavy" view is
// its flame graph; its zoom is a double click on a frame, its reset the key 0, its search Ctrl+F and typing.
// Ours zooms on a click, resets on the key 0 (and, timed apart, on its button: a click waits for a frame
// more, since Chromium delivers the mouse move before it with the next animation frame) and searches as
// one types.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { cannotRun, launch } from "../../tests/tools/browser.mjs";

const args = process.argv.slice(2);
const [sptrace, makeTrace, speedscopeDir, workArg] = args;
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : dflt; };
if (!workArg) {
  console.error("usage: run_page_bench.mjs SPTRACE MAKE_PAGE_TRACE SPEEDSCOPE_DIR WORKDIR [--stacks N,N] [--reps R] [--hour T,S,R]");
  process.exit(2);
}
const why = cannotRun();
if (why) { console.log("cannot run: " + why); process.exit(1); }
const haveSpeedscope = fs.existsSync(path.join(speedscopeDir, "index.html"));
if (!haveSpeedscope) console.log(`note: no speedscope at ${speedscopeDir} (scripts/ensure-deps test installs it); ours alone`);
const sizes = opt("--stacks", "5000,50000").split(",").map(Number);
const reps = Number(opt("--reps", "5"));
const hour = opt("--hour", "200,3600,10").split(",").map(Number);
const work = fs.mkdtempSync(path.join(workArg, "page-bench-"));
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const FRAME = "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))";
const QUERY = "attribType";

const browser = await launch(work, { width: 1600, height: 1000 });
const rows = [];
async function timed(p, act) {
  const t0 = performance.now();
  await act();
  await p.evaluate(FRAME);
  return performance.now() - t0;
}
async function key(p, k, code, vk, modifiers = 0) {
  await p.page("Input.dispatchKeyEvent", { type: "keyDown", key: k, code, windowsVirtualKeyCode: vk, modifiers,
    text: modifiers ? undefined : k.length === 1 ? k : undefined });
  await p.page("Input.dispatchKeyEvent", { type: "keyUp", key: k, code, windowsVirtualKeyCode: vk, modifiers });
}
async function dblclick(p, x, y) {
  await p.mouse("mouseMoved", x, y);
  for (const clickCount of [1, 2]) {
    await p.mouse("mousePressed", x, y, { button: "left", clickCount });
    await p.mouse("mouseReleased", x, y, { button: "left", clickCount });
  }
}

try {
  for (const n of sizes) {
    const trace = path.join(work, `stacks-${n}.trace`);
    execFileSync(makeTrace, ["stacks", String(n), trace]);
    const html = path.join(work, `flame-${n}.html`);
    let t0 = performance.now();
    execFileSync(sptrace, ["flame", trace, "-o", html]);
    const makeMs = performance.now() - t0;
    const folded = execFileSync(sptrace, ["collapse", trace], { maxBuffer: 1 << 30 });
    const distinct = folded.toString().split("\n").filter(Boolean).length;

    // Ours.
    const ours = {};
    t0 = performance.now();
    let p = await browser.open(html);
    await p.evaluate(FRAME);
    ours.first = performance.now() - t0;
    if (p.problems().length) console.log("our page reported: " + JSON.stringify(p.problems()).slice(0, 400));
    // The widest frame three rows above the root.
    const target = await p.evaluate(`(() => { const m = sptraceFlame.model(); let best = -1;
      for (let i = 0; i < m.n; i++) if (m.depth[i] === 3 && (best < 0 || m.total[i] > m.total[best])) best = i;
      return best; })()`);
    const reset = await p.evaluate("(() => { const r = document.querySelector('.fg-reset').getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()");
    const zoomT = [], resetT = [], buttonT = [], searchT = [], floorT = [];
    for (let k = 0; k < reps; k++) {
      floorT.push(await timed(p, async () => {}));
      const w = await p.evaluate(`sptraceFlame.where(${target})`);
      zoomT.push(await timed(p, () => p.click(w.x + w.w / 2, w.y + w.h / 2)));
      resetT.push(await timed(p, () => key(p, "0", "Digit0", 48)));
      await p.click(w.x + w.w / 2, w.y + w.h / 2);
      await p.evaluate(FRAME);
      buttonT.push(await timed(p, () => p.click(reset.x, reset.y)));
      await p.evaluate("document.querySelector('.fg-search').focus()");
      searchT.push(await timed(p, () => p.type(QUERY)));
      if (k === reps - 1) await p.screenshot(path.join(work, `flame-${n}-search.png`));
      await p.evaluate("sptraceFlame.search('')");
    }
    ours.floor = median(floorT);
    ours.zoom = median(zoomT); ours.reset = median(resetT); ours.button = median(buttonT); ours.search = median(searchT);
    ours.size = fs.statSync(html).size;
    ours.make = makeMs;

    // speedscope on the folded stacks of the same trace.
    const theirs = {};
    if (haveSpeedscope) {
      const loader = path.join(work, `speedscope-${n}.js`);
      fs.writeFileSync(loader, `speedscope.loadFileFromBase64(${JSON.stringify(`stacks-${n}.folded`)}, ${JSON.stringify(folded.toString("base64"))})`);
      t0 = performance.now();
      p = await browser.open(path.join(speedscopeDir, "index.html"), { hash: "#localProfilePath=" + loader });
      for (let k = 0; k < 3000 && !(await p.evaluate("document.title")).includes("stacks-"); k++) await new Promise((r) => setTimeout(r, 10));
      await p.evaluate(FRAME);
      theirs.first = performance.now() - t0;
      await key(p, "2", "Digit2", 50);  // Left Heavy
      await p.evaluate(FRAME);
      // Stack rows of its flame chart start under the minimap, about 20 px apart.
      const rowY = (d) => 153 + d * 19.8;
      const zoomS = [], resetS = [], searchS = [], floorS = [];
      for (let k = 0; k < reps; k++) {
        floorS.push(await timed(p, async () => {}));
        zoomS.push(await timed(p, () => dblclick(p, 40, rowY(3))));
        resetS.push(await timed(p, () => key(p, "0", "Digit0", 48)));  // its "zoom out fully"
        await key(p, "f", "KeyF", 70, 2);  // Ctrl+F
        searchS.push(await timed(p, () => p.type(QUERY)));
        if (k === reps - 1) await p.screenshot(path.join(work, `speedscope-${n}-search.png`));
        await key(p, "Escape", "Escape", 27);
      }
      theirs.floor = median(floorS);
      theirs.zoom = median(zoomS); theirs.reset = median(resetS); theirs.search = median(searchS);
    }
    rows.push({ n, distinct, ours, theirs });
  }

  const f = (x) => (x === undefined ? "-" : x.toFixed(0));
  const ratio = (a, b) => (a === undefined || b === undefined ? "-" : (a / b).toFixed(2));
  console.log(`\nPage benchmark (Chromium headless, 1600x1000, median of ${reps}; ms from the input to the second frame after it)`);
  console.log("distinct stacks  action         sptrace   speedscope  sptrace/speedscope");
  for (const r of rows) {
    for (const a of ["first", "floor", "zoom", "reset", "button", "search"]) {
      const name = { first: "first render", floor: "frame floor", zoom: "zoom", reset: "reset (key 0)",
        button: "reset (button)", search: "search" }[a];
      console.log(`${String(r.distinct).padStart(15)}  ${name.padEnd(13)} ${f(r.ours[a]).padStart(8)}   ${f(r.theirs[a]).padStart(10)}  ${ratio(r.ours[a], r.theirs[a]).padStart(18)}`);
    }
    console.log(`${"".padStart(15)}  page ${(r.ours.size / 1e6).toFixed(2)} MB, made by sptrace flame in ${f(r.ours.make)} ms`);
  }

  // The timeline of a long run.
  const [threads, seconds, rate] = hour;
  const long = path.join(work, "hour.trace");
  execFileSync(makeTrace, ["hour", String(threads), String(seconds), String(rate), long]);
  const tl = path.join(work, "timeline.html");
  let t0 = performance.now();
  execFileSync(sptrace, ["timeline", long, "-o", tl]);
  const tlMake = performance.now() - t0;
  t0 = performance.now();
  const p = await browser.open(tl);
  await p.evaluate(FRAME);
  const tlFirst = performance.now() - t0;
  const tlProblems = p.problems().length;
  const w = await p.evaluate("sptraceTimeline.where(0, 0, 100)");
  const w2 = await p.evaluate("sptraceTimeline.where(0, 0, 300)");
  const rangeT = [];
  for (let k = 0; k < reps; k++) rangeT.push(await timed(p, () => p.drag(w.x, w.y, w2.x, w2.y)));
  await p.screenshot(path.join(work, "timeline.png"));

  const size = fs.statSync(tl).size;
  console.log(`\nTimeline of ${threads} threads, ${seconds} s at ${rate} passes/s (${fs.statSync(long).size / 1e6 | 0} MB trace): ` +
    `page ${(size / 1e6).toFixed(2)} MB (bound 20 MB), made in ${f(tlMake)} ms, first render ${f(tlFirst)} ms, ` +
    `range selection with its flame graph ${f(median(rangeT))} ms${tlProblems ? `, ${tlProblems} console problems` : ""}`);
  console.log(`(files in ${work})`);
} finally {
  await browser.close();
}
