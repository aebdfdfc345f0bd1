// flame_page.js - the page of `sptrace flame`: its data, its title and its state in the URL fragment.
(function () {
  const data = JSON.parse(document.getElementById("sptrace-data").textContent);
  document.title = data.title;
  document.getElementById("title").textContent = data.title;
  document.getElementById("totals").textContent = data.totals;
  document.getElementById("footnote").textContent = data.note || "";
  const model = FlameGraph.model(data.names, data.tree, "all");
  let restoring = true;
  const fg = FlameGraph.create(document.getElementById("flame"), model, {
    onchange() {
      if (restoring) return;
      const h = FlameGraph.stateToHash(fg.state());
      history.replaceState(null, "", h ? "#" + h : location.pathname + location.search);
    },
  });
  if (location.hash.length > 1) fg.restore(FlameGraph.hashToState(location.hash));
  restoring = false;
  window.addEventListener("hashchange", () => {
    restoring = true;
    fg.restore(FlameGraph.hashToState(location.hash));
    restoring = false;
  });
  window.sptraceFlame = fg;
})();
