// flame_graph.js - the flame graph drawn on a canvas, shared by the flame, timeline and diff pages.
//
// A tree arrives in preorder as triples (name index, total samples, child count); the model keeps it in typed
// arrays where a node's subtree is the index range [i, end[i]), so drawing, searching and re-weighting walk
// plain arrays and skip whole subtrees at once. Names reach the screen only through the canvas and textContent.
"use strict";
const FlameGraph = (function () {
  const ROW = 18;
  const FONT = "11px ui-monospace, 'DejaVu Sans Mono', monospace";
  const MIN_WIDTH = 0.35;  // narrower frames (in CSS pixels) are not drawn, nor anything above them

  function model(names, triples, rootName) {
    const n = Math.floor(triples.length / 3);
    const name = new Int32Array(n), total = new Float64Array(n), end = new Int32Array(n);
    const depth = new Int32Array(n), parent = new Int32Array(n);
    const open = new Int32Array(n + 1), left = new Float64Array(n + 1);
    let top = -1;
    for (let i = 0; i < n; i++) {
      name[i] = triples[3 * i];
      total[i] = triples[3 * i + 1];
      if (top >= 0) {
        parent[i] = open[top];
        depth[i] = depth[open[top]] + 1;
        left[top]--;
      } else {
        parent[i] = -1;
      }
      if (triples[3 * i + 2] > 0 && top + 1 < n) {
        open[++top] = i;
        left[top] = triples[3 * i + 2];
      } else {
        end[i] = i + 1;
        while (top >= 0 && left[top] <= 0) end[open[top--]] = i + 1;
      }
    }
    while (top >= 0) end[open[top--]] = n;  // a cut tree: what is open ends with the data
    return finish({ names, name, total, end, depth, parent, n, rootName: rootName || "all" });
  }

  // Self samples and the deepest non-empty row below each node, from the totals.
  function finish(m) {
    const n = m.n, self = Float64Array.from(m.total), maxd = new Int32Array(n);
    for (let i = n - 1; i >= 0; i--) {
      if (m.total[i] > 0 && maxd[i] < m.depth[i]) maxd[i] = m.depth[i];
      const p = m.parent[i];
      if (p >= 0) {
        self[p] -= m.total[i];
        if (maxd[i] > maxd[p]) maxd[p] = maxd[i];
      }
    }
    m.self = self;
    m.maxd = maxd;
    return m;
  }

  // The same tree weighted by other self counts (a time range of the timeline): totals summed bottom-up.
  function reweighted(m, selfCounts) {
    const total = Float64Array.from(selfCounts);
    for (let i = m.n - 1; i > 0; i--) total[m.parent[i]] += total[i];
    return finish(Object.assign({}, m, { total }));
  }

  // Callers: each seed (node, weight) adds its weight along its path to the root, read upwards, so the
  // inverted tree's first row is the seeds' methods and the rows above them are their callers.
  function inverted(m, seeds, rootName) {
    const K = m.names.length + 1;
    const tname = [0], tval = [0], kids = [[]];
    const index = new Map();
    for (let s = 0; s < seeds.length; s += 2) {
      const w = seeds[s + 1];
      let at = 0;
      tval[0] += w;
      for (let a = seeds[s]; a > 0; a = m.parent[a]) {
        const key = at * K + m.name[a];
        let c = index.get(key);
        if (c === undefined) {
          c = tname.length;
          index.set(key, c);
          tname.push(m.name[a]);
          tval.push(0);
          kids.push([]);
          kids[at].push(c);
        }
        tval[c] += w;
        at = c;
      }
    }
    return trieModel(m.names, tname, tval, kids, rootName);
  }

  // Callees merged: the subtrees of the seeds laid over one another, so that the first row is the seeds'
  // methods and the rows above are everything they called, wherever they were called from.
  function merged(m, seeds, rootName) {
    const K = m.names.length + 1;
    const tname = [0], tval = [0], kids = [[]];
    const index = new Map();
    const at = [];  // the merged node of each depth below the seed, on the current path
    for (let s = 0; s < seeds.length; s += 2) {
      const seed = seeds[s], base = m.depth[seed];
      tval[0] += m.total[seed];
      for (let i = seed; i < m.end[seed];) {
        if (m.total[i] <= 0) { i = m.end[i]; continue; }
        const d = m.depth[i] - base;
        const up = d === 0 ? 0 : at[d - 1];
        const key = up * K + m.name[i];
        let c = index.get(key);
        if (c === undefined) {
          c = tname.length;
          index.set(key, c);
          tname.push(m.name[i]);
          tval.push(0);
          kids.push([]);
          kids[up].push(c);
        }
        tval[c] += m.total[i];
        at[d] = c;
        i++;
      }
    }
    return trieModel(m.names, tname, tval, kids, rootName);
  }

  // A tree built as child lists, laid out in preorder with children in name order.
  function trieModel(names, tname, tval, kids, rootName) {
    const byName = (a, b) => {
      const x = names[tname[a]], y = names[tname[b]];
      return x < y ? -1 : x > y ? 1 : 0;
    };
    const triples = [];
    const todo = [0];
    while (todo.length) {
      const t = todo.pop();
      const k = kids[t].sort(byName);
      triples.push(tname[t], tval[t], k.length);
      for (let i = k.length - 1; i >= 0; i--) todo.push(k[i]);
    }
    return model(names, triples, rootName);
  }

  // Shortens a label in the middle so that the class's simple name and the method stay.
  function fit(text, max) {
    if (text.length <= max) return text;
    if (max < 2) return "";
    const dot = text.lastIndexOf(".");
    let tail = text.lastIndexOf("/", dot) + 1;
    if (tail === 0 && dot > 0) tail = text.lastIndexOf(".", dot - 1) + 1;
    if (text.length - tail + 3 <= max) {
      const head = max - 1 - (text.length - tail);
      return cut(text, 0, head) + "\u2026" + text.slice(tail);
    }
    if (text.length - dot <= max) return "\u2026" + cut(text, text.length - max + 1);
    return cut(text, dot + 1, dot + max) + "\u2026";
  }
  // slice() that never splits a surrogate pair.
  function cut(s, from, to) {
    if (to === undefined) to = s.length;
    const low = (i) => i > 0 && i < s.length && (s.charCodeAt(i) & 0xfc00) === 0xdc00;
    if (low(from)) from++;
    if (low(to)) to--;
    return s.slice(from, to);
  }

  function hashColour(s) {
    if (s.startsWith("[")) return "hsl(210,15%,72%)";
    let h = 0;
    for (let i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) >>> 0;
    return "hsl(" + (h % 50) + "," + (60 + ((h >>> 8) % 30)) + "%," + (56 + ((h >>> 16) % 14)) + "%)";
  }

  function el(tag, attrs, text) {
    const e = document.createElement(tag);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // Puts a flame graph with its toolbar into host. opts: colour(node, model) -> CSS colour or a false value
  // for the default; tooltip(node, model) -> extra lines; onchange() after every change of the view.
  function create(host, base, opts) {
    opts = opts || {};
    host.classList.add("fg");
    const bar = el("div", { class: "fg-bar" });
    const search = el("input", { type: "search", class: "fg-search", placeholder: "Search frames (regular expression)",
      autocomplete: "off", spellcheck: "false" });
    const reset = el("button", { type: "button", class: "fg-reset", title: "Reset zoom (key 0)" }, "Reset zoom");
    const orient = el("button", { type: "button", class: "fg-orient", title: "Root at the bottom or at the top" });
    const callers = el("button", { type: "button", class: "fg-callers",
      title: "Inverted view: who calls the zoomed or searched method (all self time when none)" }, "Callers");
    const callees = el("button", { type: "button", class: "fg-callees",
      title: "What the zoomed or searched method calls, merged over all the places it is called from" }, "Callees");
    const match = el("span", { class: "fg-match" });
    const note = el("span", { class: "fg-note" });
    bar.append(search, reset, orient, callers, callees, match, note);
    const box = el("div", { class: "fg-box" });
    const canvas = el("canvas", { class: "fg-canvas" });
    const spacer = el("div", { class: "fg-spacer" });
    box.append(canvas, spacer);
    const tip = el("div", { class: "fg-tip" });
    tip.hidden = true;
    host.append(bar, box, tip);
    const ctx = canvas.getContext("2d");

    let m = base;  // the model drawn: base, or its callers or merged callees tree
    let focus = 0, icicle = false, pattern = null, query = "";
    // null, or { kind: "callers" or "callees", method: name index, -1 (search) or -2 (all self time, callers)}
    let inv = null;
    let hitName = new Uint8Array(0);
    const drawn = (k) => ({ x: new Float64Array(k), y: new Float64Array(k), w: new Float64Array(k), node: new Int32Array(k),
      n: 0 });
    let shown = drawn(0);
    let labels = [];  // [node, text, matched] of the frames drawn with a label, for tests and tools
    let charW = 6.6;
    let firstDraw = true;
    let drawnTop = -1;  // the scroll offset of the last drawing, so that a scroll it caused draws nothing more
    const colours = [];

    function colourOf(i) {
      if (opts.colour) {
        const c = opts.colour(i, m);
        if (c) return c;
      }
      if (i === 0) return "hsl(0,0%,80%)";
      const k = m.name[i];
      return colours[k] || (colours[k] = hashColour(m.names[k]));
    }
    function label(i) { return i === 0 ? m.rootName : m.names[m.name[i]]; }
    function pct(v) { return m.total[0] > 0 ? (100 * v / m.total[0]).toFixed(2) + "%" : "0.00%"; }

    function setPattern(q) {
      query = q;
      pattern = null;
      hitName = new Uint8Array(base.names.length);
      if (q === "") return;
      let re = null;
      try { re = new RegExp(q); } catch (e) { re = null; }
      const names = base.names;
      for (let k = 0; k < names.length; k++) hitName[k] = re ? re.test(names[k]) : names[k].includes(q);
      pattern = q;
    }
    // Samples under matched frames, each stack once: the walk skips the subtree of a match.
    function matched() {
      let hit = 0;
      for (let i = 1; i < m.n;) {
        if (hitName[m.name[i]]) { hit += m.total[i]; i = m.end[i]; } else i++;
      }
      return hit;
    }

    function seeds(method) {
      const s = [];
      if (method === -2) {
        for (let i = 1; i < base.n; i++) if (base.self[i] > 0) s.push(i, base.self[i]);
        return s;
      }
      // The outermost frame of the method on each stack, so that recursion counts once.
      const want = method >= 0 ? (k) => k === method : (k) => hitName[k] === 1;
      for (let i = 1; i < base.n;) {
        if (base.total[i] > 0 && want(base.name[i])) {
          s.push(i, base.total[i]);
          i = base.end[i];
        } else {
          i++;
        }
      }
      return s;
    }
    function inverseTitle(kind, method) {
      if (method >= 0) return kind + " of " + base.names[method];
      if (method === -1) return kind + " of /" + query + "/";
      return "all self time, callers above";
    }
    function setInverted(method, kind) {
      kind = kind || "callers";
      if (method === null || (kind === "callees" && method === -2)) {
        inv = null;
        m = base;
      } else {
        inv = { kind, method };
        m = (kind === "callers" ? inverted : merged)(base, seeds(method), inverseTitle(kind, method));
      }
      focus = 0;
    }

    function layout() {
      const W = box.clientWidth, H = box.clientHeight;
      const dpr = window.devicePixelRatio || 1;
      if (canvas.width !== Math.round(W * dpr) || canvas.height !== Math.round(H * dpr)) {
        canvas.width = Math.round(W * dpr);
        canvas.height = Math.round(H * dpr);
        canvas.style.width = W + "px";
        canvas.style.height = H + "px";
      }
      return { W, H, dpr };
    }

    function draw() {
      const { W, H, dpr } = layout();
      const rows = (m.n ? m.maxd[focus] : 0) + 1;
      // A flame graph shorter than its box stands on the box's bottom edge.
      const content = Math.max(rows * ROW + 4, icicle ? 0 : H);
      spacer.style.height = Math.max(0, content - H) + "px";
      if (firstDraw) box.scrollTop = icicle ? 0 : content;  // the first screen shows the root
      firstDraw = false;
      const top = box.scrollTop;
      drawnTop = top;
      const yOf = icicle ? (d) => 2 + d * ROW - top : (d) => content - 2 - (d + 1) * ROW - top;
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.clearRect(0, 0, W, H);
      ctx.font = FONT;
      ctx.textBaseline = "middle";
      charW = ctx.measureText("MMMMMMMMMM").width / 10 || charW;
      const cap = Math.max(16, m.n);
      if (shown.x.length < Math.min(cap, 65536)) {
        const k = Math.min(cap, 65536);
        shown = drawn(k);
      }
      shown.n = 0;
      labels = [];
      const put = (i, x, w, y, dim) => {
        if (shown.n === shown.x.length) {
          const grow = (a, T) => { const b = new T(a.length * 2); b.set(a); return b; };
          shown.x = grow(shown.x, Float64Array); shown.y = grow(shown.y, Float64Array);
          shown.w = grow(shown.w, Float64Array); shown.node = grow(shown.node, Int32Array);
        }
        const k = shown.n++;
        shown.x[k] = x; shown.y[k] = y; shown.w[k] = w; shown.node[k] = i;
        const hit = pattern !== null && i > 0 && hitName[m.name[i]] === 1;
        ctx.globalAlpha = dim ? 0.55 : 1;
        ctx.fillStyle = hit ? "#e040e0" : colourOf(i);
        ctx.fillRect(x, y, Math.max(w - 1, 0.5), ROW - 1);
        if (w >= charW * 3 + 6) {
          const t = fit(label(i), Math.floor((w - 6) / charW));
          if (t) {
            ctx.fillStyle = hit ? "#fff" : "#000";
            ctx.fillText(t, x + 3, y + ROW / 2);
            labels.push([i, t, hit]);
          }
        }
      };
      if (m.n === 0 || m.total[focus] <= 0) {
        ctx.globalAlpha = 1;
        return;
      }
      // The focused frame's callers span the whole width, dimmed.
      for (let a = m.parent[focus]; a >= 0; a = m.parent[a]) {
        const y = yOf(m.depth[a]);
        if (y > -ROW && y < H) put(a, 0, W, y, true);
      }
      const sx = [0], sw = [W], sn = [focus];
      while (sn.length) {
        const i = sn.pop(), x = sx.pop(), w = sw.pop();
        const y = yOf(m.depth[i]);
        if (y > -ROW && y < H) put(i, x, w, y, false);
        if (icicle ? y + ROW >= H : y <= 0) continue;  // the rows beyond are off screen
        const scale = w / m.total[i];
        let cx = x;
        for (let c = i + 1; c < m.end[i]; c = m.end[c]) {
          const cw = m.total[c] * scale;
          if (cw >= MIN_WIDTH) { sn.push(c); sx.push(cx); sw.push(cw); }
          cx += cw;
        }
      }
      ctx.globalAlpha = 1;
    }

    function report() {
      const parts = [];
      if (pattern !== null) {
        const hit = matched();
        parts.push("Matched: " + hit + " of " + m.total[0] + " samples (" + pct(hit) + ")");
      }
      match.textContent = parts.join(" ");
      note.textContent = inv ? (inv.kind === "callers" ? "Inverted: " : "Merged: ") + m.rootName : "";
      orient.textContent = icicle ? "Flame" : "Icicle";
      orient.title = icicle ? "Root at the bottom" : "Root at the top";
      const kind = inv ? inv.kind : "";
      callers.classList.toggle("on", kind === "callers");
      callers.textContent = kind === "callers" ? "Back to the whole graph" : "Callers";
      callees.classList.toggle("on", kind === "callees");
      callees.textContent = kind === "callees" ? "Back to the whole graph" : "Callees";
    }
    function changed() {
      draw();
      report();
      if (opts.onchange) opts.onchange();
    }

    function nodeAt(px, py) {
      for (let k = shown.n - 1; k >= 0; k--) {
        if (px >= shown.x[k] && px < shown.x[k] + shown.w[k] && py >= shown.y[k] && py < shown.y[k] + ROW - 1)
          return shown.node[k];
      }
      return -1;
    }
    function local(e) {
      const r = canvas.getBoundingClientRect();
      return [e.clientX - r.left, e.clientY - r.top];
    }
    canvas.addEventListener("click", (e) => {
      const i = nodeAt(...local(e));
      if (i >= 0) api.zoom(i);
    });
    canvas.addEventListener("mousemove", (e) => {
      const i = nodeAt(...local(e));
      if (i < 0) { tip.hidden = true; return; }
      const lines = [label(i), "total " + m.total[i] + " samples (" + pct(m.total[i]) + ")"];
      if (!inv || inv.kind === "callees") lines.push("self  " + m.self[i] + " samples (" + pct(m.self[i]) + ")");
      if (opts.tooltip) lines.push(...opts.tooltip(i, m, inv !== null));
      tip.textContent = lines.join("\n");
      tip.hidden = false;
      tip.style.left = Math.max(0, Math.min(e.clientX + 12, window.innerWidth - tip.offsetWidth - 4)) + "px";
      tip.style.top = (e.clientY + 16 + tip.offsetHeight > window.innerHeight ? e.clientY - tip.offsetHeight - 8
        : e.clientY + 16) + "px";
    });
    canvas.addEventListener("mouseleave", () => { tip.hidden = true; });
    box.addEventListener("scroll", () => { if (box.scrollTop !== drawnTop) draw(); });
    reset.addEventListener("click", () => api.reset());
    orient.addEventListener("click", () => api.setView(icicle ? "flame" : "icicle"));
    callers.addEventListener("click", () => {
      if (inv && inv.kind === "callers") { api.setCallers(null); return; }
      if (focus > 0) api.setCallers(m.name[focus]);
      else api.setCallers(pattern !== null ? -1 : -2);
    });
    callees.addEventListener("click", () => {
      if (inv && inv.kind === "callees") { api.setCallees(null); return; }
      if (focus > 0) api.setCallees(m.name[focus]);
      else if (pattern !== null) api.setCallees(-1);
      else note.textContent = "Callees: zoom into a frame or search first";
    });
    search.addEventListener("input", () => api.search(search.value));
    window.addEventListener("resize", () => draw());
    // The key 0 resets the zoom, as in other flame graph viewers, unless one is typing.
    window.addEventListener("keydown", (e) => {
      if (e.key === "0" && !e.ctrlKey && !e.metaKey && !e.altKey && !/^(INPUT|TEXTAREA|SELECT)$/.test(e.target.tagName))
        api.reset();
    });

    const api = {
      zoom(i) { if (i >= 0 && i < m.n) { focus = i; firstDraw = true; changed(); } },
      reset() { focus = 0; firstDraw = true; changed(); },
      search(q) {
        if (search.value !== q) search.value = q;
        setPattern(q);
        if (inv && inv.method === -1) setInverted(-1, inv.kind);
        changed();
      },
      setView(v) { icicle = v === "icicle"; firstDraw = true; changed(); },
      // method: a name index, -1 for the searched methods, -2 for all self time, null for the normal view.
      setCallers(method) { setInverted(method, "callers"); firstDraw = true; changed(); },
      // method: a name index or -1 for the searched methods; null for the normal view.
      setCallees(method) { setInverted(method, "callees"); firstDraw = true; changed(); },
      // New weights for the same tree (the timeline's range): self samples per node of the base tree.
      setSelf(selfCounts) {
        base = reweighted(base, selfCounts);
        if (inv) setInverted(inv.method, inv.kind);
        else { m = base; if (focus >= m.n || m.total[focus] <= 0) focus = 0; }
        firstDraw = true;
        changed();
      },
      state() {
        return { view: icicle ? "icicle" : "flame", focus, q: query,
          callers: inv && inv.kind === "callers" ? inv.method : null,
          callees: inv && inv.kind === "callees" ? inv.method : null };
      },
      restore(s) {
        icicle = s.view === "icicle";
        setPattern(s.q || "");
        search.value = s.q || "";
        const ok = (c, low) => c !== null && c !== undefined && c >= low && c < base.names.length;
        if (ok(s.callees, -1)) setInverted(s.callees, "callees");
        else setInverted(ok(s.callers, -2) ? s.callers : null, "callers");
        focus = s.focus >= 0 && s.focus < m.n ? s.focus : 0;
        firstDraw = true;
        changed();
      },
      model: () => m,
      labels: () => labels.map(([i, t, hit]) => ({ node: i, name: label(i), text: t, hit })),
      // Where node i is drawn, in client coordinates (for tests driving the mouse), or null.
      where(i) {
        const r = canvas.getBoundingClientRect();
        for (let k = 0; k < shown.n; k++) {
          if (shown.node[k] === i)
            return { x: r.left + shown.x[k], y: r.top + shown.y[k], w: shown.w[k], h: ROW - 1, width: r.width };
        }
        return null;
      },
      draw: changed,
      host,
    };
    changed();
    return api;
  }

  // A view's state in a URL fragment and back: "view=icicle&focus=12&q=Attr&callers=3".
  function stateToHash(s) {
    const p = new URLSearchParams();
    if (s.view !== "flame") p.set("view", s.view);
    if (s.focus) p.set("focus", String(s.focus));
    if (s.q) p.set("q", s.q);
    if (s.callers !== null && s.callers !== undefined) p.set("callers", String(s.callers));
    if (s.callees !== null && s.callees !== undefined) p.set("callees", String(s.callees));
    return p.toString();
  }
  function hashToState(h) {
    const p = new URLSearchParams(h.replace(/^#/, ""));
    const num = (k, d) => (p.has(k) && /^-?\d+$/.test(p.get(k)) ? Number(p.get(k)) : d);
    return { view: p.get("view") === "icicle" ? "icicle" : "flame", focus: num("focus", 0), q: p.get("q") || "",
      callers: num("callers", null), callees: num("callees", null) };
  }

  // A flame graph whose view lives in the URL fragment: restored from it on load and on every
  // hashchange, and written back (replaceState) on every change the user makes.
  function createLinked(host, m, opts) {
    let restoring = true;
    const fg = create(host, m, Object.assign({}, opts, {
      onchange() {
        if (restoring) return;
        const h = stateToHash(fg.state());
        history.replaceState(null, "", h ? "#" + h : location.pathname + location.search);
      },
    }));
    if (location.hash.length > 1) fg.restore(hashToState(location.hash));
    restoring = false;
    window.addEventListener("hashchange", () => {
      restoring = true;
      fg.restore(hashToState(location.hash));
      restoring = false;
    });
    return fg;
  }

  return { model, reweighted, inverted, merged, create, createLinked, fit, stateToHash, hashToState, ROW };
})();
