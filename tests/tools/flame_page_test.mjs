// The flame graph page on hand-made data in a real headless Chromium: frames drawn with labels shortened in
// the middle, the root on the first screen, tooltips with self and total, zoom, reset, search, icicle and
// callers views through real mouse and key input, the view kept in the URL fragment, hostile names as text.
//
//   node --experimental-websocket flame_page_test.mjs TEMPLATE WORKDIR
// Exit status: 0 passed, 1 failed, 77 skipped (no chromium, no WebSocket).
import fs from "node:fs";
import path from "node:path";
import { SKIP, cannotRun, launch, checker, fillTemplate } from "./browser.mjs";

const [template, workArg] = process.argv.slice(2);
const why = cannotRun();
if (why) { console.log("SKIP: " + why); process.exit(SKIP); }
const work = fs.mkdtempSync(path.join(workArg || "/tmp", "flame-page-"));
const c = checker();

const EVIL = "x/Evil.</script><script>alert(1)</script>";
const ODD = "x/Q.\u{1F600}q\"'\\\u00e9";  // a non-BMP character, quotes, backslash, é
const TAB = "x/T.a\tb";
const LONG = "com/sun/tools/javac/comp/Attr.attribClassBody";
const names = ["", "app/Main.main", "app/Main.work", ODD, "java/lang/Thread.run", "app/Worker.compute", LONG,
  "x/Evil.main", EVIL, TAB];
// Preorder triples: name, total, children.
const tree = [0, 20, 3,
  1, 8, 1, 2, 6, 1, 3, 2, 0,
  4, 8, 2, 5, 4, 1, 2, 2, 0, 6, 1, 0,
  7, 4, 1, 8, 4, 1, 9, 2, 0];
const data = { title: "Flame graph of <b>test</b>", totals: "20 samples in 5 passes; 5 distinct stacks",
  note: "A footnote.", names, tree };
const page = path.join(work, "flame.html");
fillTemplate(template, data, page);

const browser = await launch(work, { width: 1600, height: 800 });
let status = 1;
try {
  const p = await browser.open(page);
  const ev = p.evaluate;
  const labels = () => ev("sptraceFlame.labels()");
  const where = (node) => ev(`sptraceFlame.where(${node})`);
  const hash = () => ev("decodeURIComponent(location.hash)");
  const tip = () => ev("(() => { const t = document.querySelector('.fg-tip'); return t.hidden ? '' : t.textContent; })()");

  const problems = p.problems();
  c.expect(problems.length === 0, "loads without console errors" + (problems.length ? ": " + JSON.stringify(problems).slice(0, 600) : ""));
  let l = await labels();
  const texts = l.map((x) => x.text);
  for (const want of ["all", "app/Main.main", "app/Main.work", "java/lang/Thread.run", "app/Worker.compute", "x/Evil.main"])
    c.expect(texts.includes(want), `draws frame ${want}`);
  c.expect(texts.includes(EVIL), "a </script><script> name is drawn as its own text");
  c.expect(texts.includes(ODD), "a non-BMP character, quotes and backslash are drawn as they are");
  c.expect(texts.includes(TAB), "a name with a tab is drawn as it is");
  const long = l.find((x) => x.name === LONG);
  c.expect(long && long.text.startsWith("attrib") && long.text.endsWith("\u2026"),
    `a narrow frame keeps the start of its method name: ${long && long.text}`);
  // Shortening, on the page's own function: [text, room, expected].
  const fits = [
    [LONG, 60, LONG],
    [LONG, 30, "com/sun/t\u2026Attr.attribClassBody"],
    [LONG, 20, "\u2026ttr.attribClassBody"],
    [LONG, 10, "attribCla\u2026"],
    ["java.util.HashMap.put", 14, "ja\u2026HashMap.put"],
    ["x/Q.\u{1F600}\u{1F600}\u{1F600}abc", 6, "\u{1F600}\u{1F600}\u2026"],  // never half a pair
    ["[truncated]", 40, "[truncated]"],
  ];
  for (const [text, room, want] of fits) {
    const got = await ev(`FlameGraph.fit(${JSON.stringify(text)}, ${room})`);
    c.expect(got === want && got.length <= room, `fit(${JSON.stringify(text)}, ${room}) = ${JSON.stringify(got)}`);
  }
  c.expect((await ev("window.__ran")).length === 0, "no name ran any script");
  c.expect(await ev("document.scripts.length") === 2, "the page holds only its data and its script");
  c.expect(await ev("document.getElementById('title').textContent") === "Flame graph of <b>test</b>", "title as text");
  c.expect(await ev("document.querySelectorAll('b, img, iframe').length") === 0, "no element came out of the data");
  c.expect(await ev("document.getElementById('footnote').textContent") === "A footnote.", "footnote shown");
  const root = await where(0);
  const vh = await ev("innerHeight");
  c.expect(root && root.y >= 0 && root.y + root.h <= vh, `the first screen shows the root (y ${root && root.y} of ${vh})`);
  const rootFlameY = root.y;

  // Tooltip with total and self.
  const w5 = await where(5);
  await p.mouse("mouseMoved", w5.x + w5.w / 2, w5.y + 5);
  c.expect(await tip() === "app/Worker.compute\ntotal 4 samples (20.00%)\nself  2 samples (10.00%)",
    `tooltip gives total and self with shares: ${JSON.stringify(await tip())}`);

  // Zoom by click, reset.
  const w4 = await where(4);
  c.expect(w4.w < w4.width * 0.6, "before zoom Thread.run is a part of the width");
  await p.click(w4.x + w4.w / 2, w4.y + 5);
  const z4 = await where(4);
  c.expect(z4 && z4.w > z4.width * 0.95, "click zooms Thread.run to the full width");
  c.expect(await where(2) === null && await where(0) !== null,
    "zoom hides frames outside the clicked one and keeps its callers (the root) dimmed across");
  c.expect((await hash()).includes("focus=4"), `zoom is in the URL fragment: ${await hash()}`);
  await ev("document.querySelector('.fg-reset').click()");
  c.expect(await where(2) !== null && !(await hash()).includes("focus"), "reset shows the whole graph and clears the fragment");

  // Search through key input.
  await ev("document.querySelector('.fg-search').focus()");
  await p.type("Main\\.work");
  c.expect(await ev("document.querySelector('.fg-match').textContent") === "Matched: 8 of 20 samples (40.00%)",
    `search reports the matched share: ${await ev("document.querySelector('.fg-match').textContent")}`);
  c.expect((await hash()).includes("q=Main\\.work"), "search is in the URL fragment");

  // Icicle: the root goes to the top.
  await ev("document.querySelector('.fg-orient').click()");
  const ic = await where(0);
  const boxTop = await ev("document.querySelector('.fg-box').getBoundingClientRect().top");
  c.expect(ic.y < rootFlameY && ic.y - boxTop < 10, `icicle puts the root at the top (${ic.y} vs flame ${rootFlameY})`);
  c.expect((await hash()).includes("view=icicle"), "orientation is in the URL fragment");

  // Callers of the searched method: Main.work is called by Main.main (6) and Worker.compute (2).
  await ev("document.querySelector('.fg-callers').click()");
  const inv = await ev(`(() => { const m = sptraceFlame.model(); const out = {};
    for (let i = 0; i < m.n; i++) { let path = []; for (let a = i; a > 0; a = m.parent[a]) path.unshift(m.names[m.name[a]]);
      out[path.join(" <- ")] = m.total[i]; } return out; })()`);
  c.expect(inv["app/Main.work"] === 8 && inv["app/Main.work <- app/Main.main"] === 6 &&
    inv["app/Main.work <- app/Worker.compute"] === 2 && inv["app/Main.work <- app/Worker.compute <- java/lang/Thread.run"] === 2,
    `callers view of the search: ${JSON.stringify(inv)}`);
  l = await labels();
  c.expect(l.some((x) => x.text === "app/Worker.compute") && l.some((x) => x.text === "app/Main.main"), "callers are drawn");
  c.expect((await ev("document.querySelector('.fg-note').textContent")).includes("callers of /Main\\.work/"), "the view says what it shows");
  // Callers of a zoomed method: back to callees, clear search, zoom Main.work at depth 2, callers.
  await ev("document.querySelector('.fg-callers').click()");
  await ev("document.querySelector('.fg-search').select()");
  await p.page("Input.dispatchKeyEvent", { type: "keyDown", key: "Backspace", code: "Backspace", windowsVirtualKeyCode: 8 });
  await p.page("Input.dispatchKeyEvent", { type: "keyUp", key: "Backspace", code: "Backspace", windowsVirtualKeyCode: 8 });
  c.expect(await ev("document.querySelector('.fg-match').textContent") === "", "clearing the search clears the share");
  const w6 = await where(6);
  await p.click(w6.x + Math.min(w6.w / 2, 20), w6.y + 5);
  await ev("document.querySelector('.fg-callers').click()");
  const root2 = await ev("sptraceFlame.model().rootName + ' ' + sptraceFlame.model().total[0]");
  c.expect(root2 === "callers of app/Main.work 8", `callers of the zoomed frame's method: ${root2}`);
  const h = await hash();
  c.expect(h.includes("callers=2"), `callers view is in the URL fragment: ${h}`);

  // Callees of the zoomed method, merged over its two callers: Main.work 8, ODD 2 above it.
  await ev("document.querySelector('.fg-callers').click()");
  const w2 = await where(2);
  await p.click(w2.x + Math.min(w2.w / 2, 20), w2.y + 5);
  await ev("document.querySelector('.fg-callees').click()");
  const merged = await ev(`(() => { const m = sptraceFlame.model(); const out = {};
    for (let i = 0; i < m.n; i++) { let path = []; for (let a = i; a > 0; a = m.parent[a]) path.unshift(m.names[m.name[a]]);
      out[path.join(" > ")] = [m.total[i], m.self[i]]; } return { root: m.rootName, out }; })()`);
  c.expect(merged.root === "callees of app/Main.work" && JSON.stringify(merged.out["app/Main.work"]) === "[8,6]" &&
    JSON.stringify(merged.out["app/Main.work > " + ODD]) === "[2,2]" && Object.keys(merged.out).length === 3,
    `callees of a method merged over its callers: ${JSON.stringify(merged)}`);
  c.expect((await hash()).includes("callees=2"), `callees view is in the URL fragment: ${await hash()}`);
  await ev("document.querySelector('.fg-callees').click()");
  c.expect(await ev("sptraceFlame.model().rootName") === "all", "callees toggles back to the whole graph");

  // The fragment reopens the same view.
  const p2 = await browser.open(page, { hash: "#view=icicle&q=Evil&callers=-1" });
  c.expect(await p2.evaluate("document.querySelector('.fg-search').value") === "Evil", "a link restores the search");
  c.expect(await p2.evaluate("sptraceFlame.model().rootName") === "callers of /Evil/", "a link restores the callers view");
  c.expect(await p2.evaluate("sptraceFlame.state().view") === "icicle", "a link restores the orientation");
  c.expect(p2.problems().length === 0, "the restored page has no console errors");
  const p3 = await browser.open(page, { hash: "#q=Main%5C.work&callees=-1" });
  c.expect(await p3.evaluate("sptraceFlame.model().rootName + ' ' + sptraceFlame.model().total[0]") ===
    "callees of /Main\\.work/ 8", "a link restores the callees view of a search");
  // All self time inverted: the leaves' methods on the first row.
  await p2.evaluate("sptraceFlame.setCallers(-2)");
  const bottom = await p2.evaluate(`(() => { const m = sptraceFlame.model(); const out = {};
    for (let i = 1; i < m.n; i = m.end[i]) out[m.names[m.name[i]]] = m.total[i]; return out; })()`);
  c.expect(bottom["app/Main.main"] === 2 && bottom["app/Main.work"] === 6 && bottom[ODD] === 2 && bottom[TAB] === 2 &&
    bottom[EVIL] === 2 && bottom[LONG] === 1 && bottom["app/Worker.compute"] === 2 && bottom["java/lang/Thread.run"] === 3,
    `inverted view of all self time: ${JSON.stringify(bottom)}`);
  status = c.done();
} catch (e) {
  c.fail(String(e && e.stack || e));
  status = c.done();
} finally {
  await browser.close();
}
if (status === 0) fs.rmSync(work, { recursive: true, force: true });
process.exit(status);
