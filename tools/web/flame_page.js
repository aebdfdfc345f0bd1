// flame_page.js - the page of `sptrace flame`: its data, its title and its state in the URL fragment.
(function () {
  const data = JSON.parse(document.getElementById("sptrace-data").textContent);
  document.title = data.title;
  document.getElementById("title").textContent = data.title;
  document.getElementById("totals").textContent = data.totals;
  document.getElementById("footnote").textContent = data.note || "";
  const model = FlameGraph.model(data.names, data.tree, "all");
  const fg = FlameGraph.createLinked(document.getElementById("flame"), model, {});
  window.sptraceFlame = fg;
})();
