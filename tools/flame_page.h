// flame_page.h - the page of `sptrace flame`; its data goes where @DATA@ stands.
//
// Everything is inline and the content security policy forbids any fetch, so
// the file works offline and alone. Names reach the page only as JSON text
// inside a non-executing <script type="application/json"> element, escaped so
// that it holds no '<', and are put on screen only through textContent.
#ifndef SPTRACE_FLAME_PAGE_H
#define SPTRACE_FLAME_PAGE_H

namespace sptrace {

// Draws the flame graph in the browser from the JSON put at @DATA@. The script unpacks preorder
// triples into parallel arrays indexed by node: [0,10,2, 1,6,0, 2,4,0] is a root of 10 samples
// whose two children take 60% and 40% of its width. render rebuilds the chart from the shared
// focus and pattern, which clicks, the reset button and the search box change before calling it. A
// frame under half a pixel wide is skipped with its whole subtree. report counts matches over the
// full tree, whatever the zoom. An invalid regular expression is searched as plain text.
inline constexpr const char kFlamePage[] = R"flamepage(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>sptrace flame graph</title>
<style>
  body { font: 13px/1.3 system-ui, sans-serif; margin: 0; background: #fafafa; color: #222; }
  header { padding: 10px 14px 6px; }
  h1 { font-size: 17px; margin: 0 0 4px; word-break: break-all; }
  #totals { color: #555; margin-bottom: 6px; }
  #controls { display: flex; gap: 8px; align-items: center; flex-wrap: wrap; }
  #search { width: 22em; padding: 3px 6px; }
  #match { color: #7a1a7a; font-weight: 600; }
  #chart { position: relative; margin: 8px 14px 14px; }
  .f { position: absolute; height: 17px; box-sizing: border-box; border: 1px solid #fafafa;
       border-radius: 2px; overflow: hidden; white-space: pre; text-overflow: ellipsis;
       font: 11px/15px ui-monospace, monospace; padding: 0 3px; cursor: pointer; color: #000; }
  .f:hover { border-color: #333; }
  .f.hit { background: #e040e0 !important; color: #fff; }
  .f.above { opacity: 0.55; }
  #tip { position: fixed; pointer-events: none; background: #222; color: #fff; padding: 4px 7px;
         border-radius: 3px; font: 12px/1.35 ui-monospace, monospace; white-space: pre-wrap;
         max-width: 60em; word-break: break-all; z-index: 2; }
</style>
</head>
<body>
<header>
  <h1 id="title"></h1>
  <div id="totals"></div>
  <div id="controls">
    <input id="search" type="search" placeholder="Search frames (regular expression)" autocomplete="off">
    <button id="reset" type="button">Reset zoom</button>
    <span id="match"></span>
  </div>
</header>
<div id="chart"></div>
<div id="tip" hidden></div>
<script type="application/json" id="sptrace-data">@DATA@</script>
<script>
"use strict";
(function () {
  const data = JSON.parse(document.getElementById("sptrace-data").textContent);
  const names = data.names;
  // The tree comes in preorder as triples: name index, samples, child count.
  const name = [], value = [], parent = [], depth = [], kids = [];
  {
    const t = data.tree;
    const open = [];  // [node, children still to come]
    for (let i = 0; i < t.length; i += 3) {
      const n = name.length;
      name.push(t[i]); value.push(t[i + 1]); kids.push([]);
      if (open.length) {
        const top = open[open.length - 1];
        parent.push(top[0]); depth.push(depth[top[0]] + 1); kids[top[0]].push(n);
        if (--top[1] === 0) open.pop();
        while (open.length && open[open.length - 1][1] === 0) open.pop();
      } else {
        parent.push(-1); depth.push(0);
      }
      if (t[i + 2] > 0) open.push([n, t[i + 2]]);
    }
  }
  const total = value.length ? value[0] : 0;
  const rowH = 18;
  const chart = document.getElementById("chart");
  const tip = document.getElementById("tip");
  const match = document.getElementById("match");
  const search = document.getElementById("search");
  let focus = 0, pattern = null;

  document.title = data.title;
  document.getElementById("title").textContent = data.title;
  document.getElementById("totals").textContent = data.totals;

  function color(n) {
    const s = names[name[n]];
    if (n === 0) return "hsl(0,0%,80%)";
    if (s.startsWith("[")) return "hsl(210,15%,72%)";
    let h = 0;
    for (let i = 0; i < s.length; i++) h = (h * 31 + s.charCodeAt(i)) >>> 0;
    return "hsl(" + (h % 55) + "," + (60 + (h >> 8) % 30) + "%," + (55 + (h >> 16) % 15) + "%)";
  }
  function pct(v) { return total ? (100 * v / total).toFixed(2) : "0.00"; }
  function label(n) { return n === 0 ? "all" : names[name[n]]; }
  function matches(n) { return pattern !== null && n !== 0 && pattern(names[name[n]]); }

  function render() {
    chart.textContent = "";
    const width = chart.clientWidth || 1000;
    const items = [];  // [node, x, w]
    let maxDepth = 0;
    // The focused node's ancestors span the whole width, dimmed.
    for (let a = parent[focus]; a >= 0; a = parent[a]) items.push([a, 0, 1, true]);
    const stack = [[focus, 0, 1]];
    while (stack.length) {
      const [n, x, w] = stack.pop();
      if (w * width < 0.5) continue;
      items.push([n, x, w, false]);
      if (depth[n] > maxDepth) maxDepth = depth[n];
      let cx = x;
      for (const c of kids[n]) {
        const cw = w * value[c] / value[n];
        stack.push([c, cx, cw]);
        cx += cw;
      }
    }
    chart.style.height = (maxDepth + 1) * rowH + "px";
    const frag = document.createDocumentFragment();
    for (const [n, x, w, above] of items) {
      const d = document.createElement("div");
      d.className = "f" + (above ? " above" : "") + (matches(n) ? " hit" : "");
      d.style.left = (100 * x) + "%";
      d.style.width = (100 * w) + "%";
      d.style.top = (maxDepth - depth[n]) * rowH + "px";
      d.style.background = color(n);
      d.textContent = label(n);
      d.dataset.node = n;
      frag.appendChild(d);
    }
    chart.appendChild(frag);
  }

  function report() {
    if (pattern === null) { match.textContent = ""; return; }
    // Count each matched stack once: a match below a matched frame is inside it.
    let hit = 0;
    const stack = [0];
    while (stack.length) {
      const n = stack.pop();
      if (matches(n)) { hit += value[n]; continue; }
      for (const c of kids[n]) stack.push(c);
    }
    match.textContent = "Matched: " + hit + " of " + total + " samples (" + pct(hit) + "%)";
  }

  chart.addEventListener("click", function (e) {
    const d = e.target.closest(".f");
    if (!d) return;
    focus = Number(d.dataset.node);
    render();
  });
  chart.addEventListener("mousemove", function (e) {
    const d = e.target.closest(".f");
    if (!d) { tip.hidden = true; return; }
    const n = Number(d.dataset.node);
    tip.textContent = label(n) + "\n" + value[n] + " samples (" + pct(value[n]) + "%)";
    tip.hidden = false;
    tip.style.left = Math.min(e.clientX + 12, window.innerWidth - tip.offsetWidth - 4) + "px";
    tip.style.top = (e.clientY + 14) + "px";
  });
  chart.addEventListener("mouseleave", function () { tip.hidden = true; });
  document.getElementById("reset").addEventListener("click", function () { focus = 0; render(); });
  search.addEventListener("input", function () {
    const q = search.value;
    if (q === "") {
      pattern = null;
    } else {
      let re = null;
      try { re = new RegExp(q); } catch (err) { re = null; }
      pattern = re ? (s) => re.test(s) : (s) => s.includes(q);
    }
    render();
    report();
  });
  window.addEventListener("resize", render);
  render();
})();
</script>
</body>
</html>
)flamepage";

}  // namespace sptrace

#endif
