// timeline_page.js - the page of `sptrace timeline`: one lane per thread across time, each column coloured by
// the thread's state class, episodes in a band above, the stack under the pointer, and the flame graph of a
// selected time range below, drawn by the same renderer as the flame page.
(function () {
  const data = JSON.parse(document.getElementById("sptrace-data").textContent);
  const CLASSES = ["idle", "running", "native", "blocked", "waiting", "sleeping", "other"];
  const COLOURS = ["#d4d4d4", "#3aa845", "#2f7fd0", "#d93b3b", "#e9bd1e", "#a67bd6", "#8a8a8a"];
  const LABEL = 210, HEAD = 18, BAND = 12, LANE = 13;
  document.title = data.title;
  document.getElementById("title").textContent = data.title;
  document.getElementById("totals").textContent = data.totals;
  const legend = document.getElementById("legend");
  CLASSES.forEach((c, k) => {
    const s = document.createElement("span");
    const i = document.createElement("i");
    i.style.background = COLOURS[k];
    s.append(i, c);
    legend.append(s);
  });
  const box = document.getElementById("lanes");
  const canvas = box.querySelector("canvas");
  const spacer = box.querySelector(".tl-spacer");
  const ctx = canvas.getContext("2d");
  const tip = document.getElementById("tip");
  const zoomButton = document.getElementById("zoom");
  const wholeButton = document.getElementById("whole");
  const rangeText = document.getElementById("range");
  const detail = document.getElementById("detail");
  const flameTitle = document.getElementById("flame-title");

  const groups = data.groups;
  // Where each group starts, in content pixels.
  let tops = [];
  let contentH = 0;
  for (const g of groups) {
    g.view = [0, g.columns];
    g.runStarts = g.lanes.map((l) => {
      const s = [];
      for (let k = 0; k < l.runs.length; k += 6) s.push(l.runs[k]);
      return s;
    });
  }
  function measure() {
    tops = [];
    let y = 0;
    for (const g of groups) {
      tops.push(y);
      y += HEAD + BAND + g.lanes.length * LANE + 6;
    }
    contentH = y;
    box.style.maxHeight = contentH + 2 + "px";  // a few lanes leave the rest of the page to the flame graph
  }
  measure();

  const model = FlameGraph.model(data.names, data.tree, "all");
  const fg = FlameGraph.create(document.getElementById("flame"), model, {});
  let sel = null;  // { g, c0, c1 } in columns of group g
  let drag = null;

  function stackOf(node) {
    const out = [];
    for (let a = node; a > 0; a = model.parent[a]) out.push(model.names[model.name[a]]);
    return out;  // innermost first
  }
  function secs(g, c) { return g.start + c * g.colSeconds; }
  function fmt(s) { return s < 10 ? s.toFixed(3) : s < 100 ? s.toFixed(2) : s.toFixed(1); }

  function dims() {
    const W = box.clientWidth, H = box.clientHeight, dpr = window.devicePixelRatio || 1;
    if (canvas.width !== Math.round(W * dpr) || canvas.height !== Math.round(H * dpr)) {
      canvas.width = Math.round(W * dpr);
      canvas.height = Math.round(H * dpr);
      canvas.style.width = W + "px";
      canvas.style.height = H + "px";
    }
    spacer.style.height = Math.max(0, contentH - H) + "px";
    return { W, H, dpr };
  }
  function colX(g, c, W) { return LABEL + (c - g.view[0]) * (W - LABEL) / (g.view[1] - g.view[0]); }
  function colAt(g, x, W) { return g.view[0] + (x - LABEL) * (g.view[1] - g.view[0]) / (W - LABEL); }

  function draw() {
    const { W, H, dpr } = dims();
    const top = box.scrollTop;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, W, H);
    ctx.font = "11px ui-monospace, 'DejaVu Sans Mono', monospace";
    ctx.textBaseline = "middle";
    groups.forEach((g, gi) => {
      const y0 = tops[gi] - top;
      if (y0 > H || y0 + HEAD + BAND + g.lanes.length * LANE < 0) return;
      const cw = (W - LABEL) / (g.view[1] - g.view[0]);
      // Header: the file and a time scale.
      ctx.fillStyle = "#333";
      ctx.fillText(FlameGraph.fit(g.file, Math.floor((LABEL - 8) / 6.6)), 2, y0 + HEAD / 2);
      const t0 = secs(g, g.view[0]), t1 = secs(g, g.view[1]);
      const step = niceStep((t1 - t0) / 8);
      const digits = Math.max(0, Math.min(6, -Math.floor(Math.log10(step))));
      ctx.fillStyle = "#666";
      for (let k = Math.ceil(t0 / step); k * step <= t1; k++) {
        const t = k * step;
        const x = LABEL + (t - t0) / (t1 - t0) * (W - LABEL);
        ctx.fillRect(x, y0 + HEAD - 4, 1, 4);
        if (x < W - 40) ctx.fillText(t.toFixed(digits) + " s", x + 2, y0 + HEAD / 2 - 1);
      }
      // Episodes band.
      const by = y0 + HEAD;
      ctx.fillStyle = "#555";
      ctx.fillText("episodes", 2, by + BAND / 2);
      const er = g.episodeRuns;
      for (let k = 0; k < er.length; k += 3) {
        if (er[k + 2] < 0) continue;
        const a = Math.max(er[k], g.view[0]), b = Math.min(er[k] + er[k + 1], g.view[1]);
        if (b <= a) continue;
        ctx.fillStyle = episodeColour(er[k + 2]);
        const x = colX(g, a, W), w = (b - a) * cw;
        ctx.fillRect(x, by + 1, Math.max(w, 0.5), BAND - 2);
        if (w > 40) {
          ctx.fillStyle = "#000";
          ctx.fillText(FlameGraph.fit(g.episodes[er[k + 2]], Math.floor((w - 4) / 6.6)), x + 2, by + BAND / 2);
        }
      }
      // Lanes, their runs gathered into one path per state class so that each colour is filled once.
      const first = Math.max(0, Math.floor((top - tops[gi] - HEAD - BAND) / LANE));
      const last = Math.min(g.lanes.length, Math.ceil((top + H - tops[gi] - HEAD - BAND) / LANE) + 1);
      const paths = COLOURS.map(() => new Path2D());
      for (let li = first; li < last; li++) {
        const lane = g.lanes[li];
        const ly = y0 + HEAD + BAND + li * LANE;
        ctx.fillStyle = li % 2 ? "#f4f4f4" : "#fbfbfb";
        ctx.fillRect(0, ly, W, LANE - 1);
        ctx.fillStyle = "#222";
        ctx.fillText(FlameGraph.fit(lane.name, Math.floor((LABEL - 8) / 6.6)), 2, ly + LANE / 2);
        // Runs snapped to whole pixels, so that neighbours leave no seams between them; of the runs that
        // fall in one pixel only the first is drawn.
        const r = lane.runs;
        let lastX = -1;
        for (let k = 0; k < r.length; k += 6) {
          const a = Math.max(r[k], g.view[0]), b = Math.min(r[k] + r[k + 1], g.view[1]);
          if (b <= a) continue;
          const x0 = Math.floor(colX(g, a, W)), x1 = Math.floor(colX(g, b, W));
          if (x1 <= lastX) continue;
          const from = Math.max(x0, lastX);
          (paths[r[k + 2]] || paths[6]).rect(from, ly, Math.max(x1 - from, 1), LANE - 1);
          lastX = Math.max(x1, from + 1);
        }
      }
      paths.forEach((path, k) => { ctx.fillStyle = COLOURS[k]; ctx.fill(path); });
      // The selected range.
      const s = drag && drag.g === gi ? drag : sel && sel.g === gi ? sel : null;
      if (s) {
        const a = Math.min(s.c0, s.c1), b = Math.max(s.c0, s.c1);
        ctx.fillStyle = "rgba(30,60,160,0.18)";
        ctx.fillRect(colX(g, a, W), y0, (b - a) * cw, HEAD + BAND + g.lanes.length * LANE);
        ctx.fillStyle = "rgba(30,60,160,0.8)";
        ctx.fillRect(colX(g, a, W), y0, 1, HEAD + BAND + g.lanes.length * LANE);
        ctx.fillRect(colX(g, b, W), y0, 1, HEAD + BAND + g.lanes.length * LANE);
      }
    });
  }
  let pending = false;
  function drawSoon() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => { pending = false; draw(); });
  }
  function niceStep(x) {
    const p = Math.pow(10, Math.floor(Math.log10(x || 1)));
    for (const m of [1, 2, 5, 10]) if (m * p >= x) return m * p;
    return 10 * p;
  }
  function episodeColour(k) {
    const h = (k * 67 + 190) % 360;
    return "hsl(" + h + ",55%,78%)";
  }

  // What is under a point of the canvas: group, lane (or -1 for the band), column.
  function locate(x, y) {
    const W = box.clientWidth;
    const cy = y + box.scrollTop;
    for (let gi = groups.length - 1; gi >= 0; gi--) {
      if (cy < tops[gi]) continue;
      const g = groups[gi];
      const c = Math.floor(colAt(g, Math.max(x, LABEL), W));
      const inner = cy - tops[gi] - HEAD - BAND;
      const lane = inner < 0 ? (inner >= -BAND ? -1 : -2) : Math.floor(inner / LANE);
      if (lane >= g.lanes.length) return null;
      return { gi, g, lane, c: Math.min(Math.max(c, 0), g.columns - 1), inLanes: x >= LABEL };
    }
    return null;
  }
  function runAt(g, li, c) {
    const starts = g.runStarts[li];
    let lo = 0, hi = starts.length - 1, at = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (starts[mid] <= c) { at = mid; lo = mid + 1; } else hi = mid - 1;
    }
    if (at < 0) return null;
    const r = g.lanes[li].runs, k = at * 6;
    if (c >= r[k] + r[k + 1]) return null;
    return { cls: r[k + 2], node: r[k + 3], count: r[k + 4], top: r[k + 5] };
  }
  function describe(at) {
    const g = at.g, c = at.c;
    const when = fmt(secs(g, c)) + "\u2013" + fmt(secs(g, c + 1)) + " s";
    const passes = g.passes[c];
    if (at.lane === -1) {
      const er = g.episodeRuns;
      for (let k = 0; k < er.length; k += 3) {
        if (c >= er[k] && c < er[k] + er[k + 1])
          return ["episode " + (er[k + 2] >= 0 ? g.episodes[er[k + 2]] : "(none)"),
            when + ", " + passes + (passes === 1 ? " pass" : " passes")];
      }
      return ["no episode", when];
    }
    if (at.lane < 0) return null;
    const lane = g.lanes[at.lane];
    const lines = [lane.name + (groups.length > 1 ? "  (" + g.file + ")" : ""), when + ", " +
      (passes === 0 ? "no pass: as the pass before" : passes + (passes === 1 ? " pass" : " passes"))];
    const r = runAt(g, at.lane, c);
    if (!r) { lines.push("not sampled here"); return lines; }
    if (r.count === 1) {
      lines.push(CLASSES[r.cls] + "; the pass's stack:");
    } else {
      lines.push(CLASSES[r.cls] + " (the most frequent state of " + r.count + " samples)");
      lines.push("most frequent stack: " + r.top + " of " + r.count + " samples (" +
        (100 * r.top / r.count).toFixed(1) + "%):");
    }
    const st = r.node > 0 ? stackOf(r.node) : [];
    if (!st.length) lines.push("  (no Java frames)");
    for (let k = 0; k < st.length && k < 30; k++) lines.push("  " + st[k]);
    if (st.length > 30) lines.push("  \u2026 " + (st.length - 30) + " more");
    return lines;
  }

  function applyRange() {
    const self = new Float64Array(model.n);
    let samples = 0;
    // The counts come per range cell of histCell columns: a range takes the whole cells it touches.
    const add = (g, c0, c1) => {
      const w = g.histCell || 1;
      const k0 = Math.floor(c0 / w), k1 = Math.ceil(c1 / w);
      for (let k = k0; k < k1; k++) {
        for (let e = g.histAt[k]; e < g.histAt[k + 1]; e++) {
          self[g.hist[2 * e]] += g.hist[2 * e + 1];
          samples += g.hist[2 * e + 1];
        }
      }
      return [k0 * w, Math.min(g.columns, k1 * w)];
    };
    if (sel) {
      const g = groups[sel.g];
      const [a, b] = add(g, sel.c0, sel.c1);
      const what = fmt(secs(g, sel.c0)) + "\u2013" + fmt(secs(g, sel.c1)) + " s";
      const counted = fmt(secs(g, a)) + "\u2013" + fmt(secs(g, b)) + " s";
      flameTitle.textContent = "Flame graph of " + counted + (groups.length > 1 ? " of " + g.file : "") + ": " +
        samples + " samples (" + data.flameWhat + ")" +
        (a !== sel.c0 || b !== sel.c1 ? "; the page counts ranges in steps of " + fmt(g.colSeconds * g.histCell) +
          " s, so this is the selection widened to them" : "");
      rangeText.textContent = "Selected " + what;
    } else {
      for (const g of groups) add(g, 0, g.columns);
      flameTitle.textContent = "Flame graph of the whole run: " + samples + " samples (" + data.flameWhat +
        "); drag across the lanes to pick a time range";
      rangeText.textContent = "";
    }
    zoomButton.disabled = !sel;
    fg.setSelf(self);
  }
  function note() {
    const parts = [];
    for (const g of groups) {
      const cols = g.view[1] - g.view[0];
      let passes = 0;
      for (let c = g.view[0]; c < g.view[1]; c++) passes += g.passes[c];
      const per = passes / Math.max(1, cols);
      const zoomed = cols < g.columns;
      let s = (groups.length > 1 ? g.file + ": " : "") + (per <= 1.0001
        ? "each column holds at most one pass"
        : "each column summarises about " + per.toFixed(1) + " passes (" + fmt(g.colSeconds * 1000) + " ms)");
      if ((g.histCell || 1) > 1)
        s += "; range flame graphs are counted in steps of " + g.histCell + " columns (" +
          fmt(g.colSeconds * g.histCell) + " s)";
      if (zoomed && per > 1.0001)
        s += "; zoomed in, the columns are the page's own, drawn wider: finer detail needs sptrace timeline --from " +
          fmt(secs(g, g.view[0])) + " --to " + fmt(secs(g, g.view[1]));
      parts.push(s);
    }
    detail.textContent = parts.join(". ") + (data.note ? ". " + data.note : "");
    wholeButton.disabled = !groups.some((g) => g.view[0] > 0 || g.view[1] < g.columns);
  }

  function local(e) {
    const r = canvas.getBoundingClientRect();
    return [e.clientX - r.left, e.clientY - r.top];
  }
  canvas.addEventListener("mousedown", (e) => {
    const at = locate(...local(e));
    if (!at || !at.inLanes) return;
    drag = { g: at.gi, c0: at.c, c1: at.c + 1, x: e.clientX };
    e.preventDefault();
  });
  window.addEventListener("mousemove", (e) => {
    const [x, y] = local(e);
    if (drag) {
      const g = groups[drag.g];
      drag.c1 = Math.max(0, Math.min(g.columns, Math.round(colAt(g, Math.max(x, LABEL), box.clientWidth))));
      drawSoon();
      tip.hidden = true;
      return;
    }
    const inside = x >= 0 && y >= 0 && x < box.clientWidth && y < box.clientHeight;
    const at = inside ? locate(x, y) : null;
    const lines = at && (at.inLanes || at.lane === -1) ? describe(at) : null;
    if (!lines) { tip.hidden = true; return; }
    tip.textContent = lines.join("\n");
    tip.hidden = false;
    tip.style.left = Math.max(0, Math.min(e.clientX + 14, window.innerWidth - tip.offsetWidth - 4)) + "px";
    const below = e.clientY + 16 + tip.offsetHeight <= window.innerHeight;
    tip.style.top = (below ? e.clientY + 16 : Math.max(0, e.clientY - tip.offsetHeight - 8)) + "px";
  });
  window.addEventListener("mouseup", (e) => {
    if (!drag) return;
    const d = drag;
    drag = null;
    const a = Math.min(d.c0, d.c1), b = Math.max(d.c0, d.c1);
    if (Math.abs(e.clientX - d.x) < 3) api.select(null); else api.select(d.g, a, Math.max(b, a + 1));
  });
  canvas.addEventListener("mouseleave", () => { if (!drag) tip.hidden = true; });
  box.addEventListener("scroll", drawSoon);
  window.addEventListener("resize", draw);
  zoomButton.addEventListener("click", () => { if (sel) api.zoom(sel.g, sel.c0, sel.c1); });
  wholeButton.addEventListener("click", () => api.zoom(-1));

  const api = {
    select(g, c0, c1) {
      sel = g === null || g === undefined ? null : { g, c0, c1 };
      draw();
      applyRange();
      history.replaceState(null, "", sel ? "#sel=" + g + ":" + c0 + ":" + c1 : location.pathname);
    },
    // Shows columns [c0, c1) of group g across the width; g = -1 shows every group whole.
    zoom(g, c0, c1) {
      if (g < 0) for (const x of groups) x.view = [0, x.columns];
      else groups[g].view = [c0, c1];
      draw();
      note();
    },
    // Client coordinates of the middle of column c in lane li of group g (lane -1: the episodes band).
    where(g, li, c) {
      const r = canvas.getBoundingClientRect(), gr = groups[g];
      const x = colX(gr, c + 0.5, box.clientWidth);
      const y = tops[g] - box.scrollTop + HEAD + BAND + li * LANE + LANE / 2;
      return { x: r.left + x, y: r.top + y };
    },
    describe: (g, li, c) => describe({ gi: g, g: groups[g], lane: li, c, inLanes: true }),
    selection: () => sel,
    groups: () => groups.length,
    lanes: (g) => groups[g].lanes.map((l) => l.name),
    columns: (g) => groups[g].columns,
    flame: fg,
  };
  const m = /^#sel=(\d+):(\d+):(\d+)$/.exec(location.hash);
  if (m && +m[1] < groups.length && +m[2] < +m[3] && +m[3] <= groups[+m[1]].columns) {
    sel = { g: +m[1], c0: +m[2], c1: +m[3] };
  }
  draw();
  note();
  applyRange();
  window.sptraceTimeline = api;
  window.sptraceFlame = fg;
})();
