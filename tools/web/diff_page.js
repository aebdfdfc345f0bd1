// diff_page.js - the page of `sptrace diff`: NEW's flame graph, each frame coloured by how its share of the
// samples changed against BASE (red: grew, blue: shrank, grey: about the same), with both sides in the tooltip.
(function () {
  const data = JSON.parse(document.getElementById("sptrace-data").textContent);
  document.title = data.title;
  document.getElementById("title").textContent = data.title;
  document.getElementById("totals").textContent = data.totals;
  document.getElementById("footnote").textContent = data.note || "";
  const model = FlameGraph.model(data.names, data.tree, "all");
  const base = Float64Array.from(data.base);
  const share = (v, total) => (total > 0 ? v / total : 0);
  // Change of share of node i, in parts of one.
  const change = (i) => share(model.total[i], data.newTotal) - share(base[i], data.baseTotal);
  // The scale saturates at the largest change, but never below two points, so that noise stays pale.
  let most = 0.02;
  for (let i = 1; i < model.n; i++) most = Math.max(most, Math.abs(change(i)));
  function colour(i, m) {
    if (m !== model || i === 0) return null;  // the callers view is drawn in its usual colours
    const d = change(i), t = Math.min(1, Math.abs(d) / most);
    if (t < 0.05) return "hsl(0,0%,84%)";
    return d > 0 ? `hsl(0,85%,${(88 - 38 * t).toFixed(1)}%)` : `hsl(215,85%,${(88 - 38 * t).toFixed(1)}%)`;
  }
  const pct = (v) => (100 * v).toFixed(2) + "%";
  function tooltip(i, m) {
    if (m !== model || i === 0) return [];
    const d = 100 * change(i);
    return [`base: ${base[i]} samples (${pct(share(base[i], data.baseTotal))})`,
      `new: ${model.total[i]} samples (${pct(share(model.total[i], data.newTotal))})`,
      `change: ${d >= 0 ? "+" : ""}${d.toFixed(2)} points`];
  }
  const fg = FlameGraph.createLinked(document.getElementById("flame"), model, { colour, tooltip });
  window.sptraceDiff = { fg, model, change, colour: (i) => colour(i, model) };
})();
