// The page of `sptrace diff` in a real headless Chromium: it loads without console errors, draws NEW's frames,
// colours a frame whose share grew red, one whose share shrank blue and an unchanged one grey (in the colour
// hook and in the canvas's pixels), shows both sides in the tooltip, and shows hostile names as text. Both
// forms are driven: two traces, and two episodes of one trace.
//
// Real traces given after WORKDIR are compared by halves (the first half of the run as the base): the page
// loads without errors, holds the frames of the new half and colours the frames that grew most and shrank most.
//
//   node --experimental-websocket diff_browser_test.mjs SPTRACE MAKE_TRACE WORKDIR [TRACE...]
// Exit status: 0 passed, 1 failed, 77 skipped (no chromium, no WebSocket).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { SKIP, cannotRun, checker, launch } from "./browser.mjs";

const [sptrace, makeTrace, workArg, ...realTraces] = process.argv.slice(2);
const why = cannotRun();
if (why) {
  console.log("SKIP: " + why);
  process.exit(SKIP);
}
const work = fs.mkdtempSync(path.join(workArg, "diff-browser-"));
const c = checker();

const EVIL = "</script><script>alert(1)</script>";
const header =
  "$\t#\tnumberOfThreads\tthreadID\tthreadName\tcurrentEpisode\tcurrentTime\n" +
  "$\t@\tthreadStackSize\tthreadStateInHex\tthreadStateInDec\tthreadName\tthreadID\n" +
  "$\t%\tmethodName\tdeclaringClassName\n";
// Passes of one thread each; a stack is given outermost first, as "A;B".
function passes(episode, stacks, t0) {
  let text = "", t = t0;
  for (const [stack, n] of stacks) {
    for (let k = 0; k < n; k++, t += 10000000) {
      const frames = stack.split(";").reverse().map((m) => `${m === "E" ? EVIL : "m" + m}\tLapp/${m};`);
      text += `#\t1\t1\t${episode}\t0\t${t}\n@\t${frames.length}\t5h\t5\tmain\t1\n` +
        frames.map((f) => `%\t${f}\n`).join("") + `&\tfalse\n!\t${t + 100000}\n`;
    }
  }
  return text;
}
// BASE: A;B 6, A;C 4.  NEW: A;B 2, A;C 6, A;D 1, A;E 1 (10 each). Shares: A 100 -> 100, B 60 -> 20,
// C 40 -> 60, D 0 -> 10, E (the hostile name) 0 -> 10.
const BASE = [["A;B", 6], ["A;C", 4]], NEW = [["A;B", 2], ["A;C", 6], ["A;D", 1], ["A;E", 1]];
function trace(name, text) {
  const t = path.join(work, name + ".txt"), f = path.join(work, name + ".trace");
  fs.writeFileSync(t, text);
  execFileSync(makeTrace, [t, f]);
  return f;
}
const baseTrace = trace("base", header + passes("before", BASE, 1000000000));
const newTrace = trace("new", header + passes("after", NEW, 1000000000));
const bothTrace = trace("both", header + passes("before", BASE, 1000000000) + passes("after", NEW, 2000000000));

function table(out) {
  const rows = new Map();
  for (const line of out.split("\n")) {
    const m = /^\s*([\d.]+)%\s+([\d.]+)%\s+([+-][\d.]+)  (.*)$/.exec(line);
    if (m) rows.set(m[4], [Number(m[1]), Number(m[2]), Number(m[3])]);
  }
  return rows;
}

const browser = await launch(work);
const watchdog = setTimeout(() => { c.fail("timed out after 120 s"); process.exit(c.done()); }, 120000);
try {
  const forms = [
    ["two traces", [baseTrace, newTrace]],
    ["two episodes of one trace", [bothTrace, "--episode-name", "^after$", "--base-episode-name", "^before$"]],
  ];
  for (const [form, args] of forms) {
    const html = path.join(work, form.replace(/ /g, "_") + ".html");
    const out = execFileSync(sptrace, ["diff", ...args, "-o", html]).toString("utf8");
    const rows = table(out);
    const row = (m) => JSON.stringify(rows.get(m));
    c.expect(row("app/B.mB") === "[60,20,-40]" && row("app/C.mC") === "[40,60,20]" && row("app/D.mD") === "[0,10,10]",
      `${form}: the table gives base%, new% and the change of self shares (B ${row("app/B.mB")}, ` +
      `C ${row("app/C.mC")}, D ${row("app/D.mD")})`);
    c.expect([...rows.keys()][0] === "app/B.mB", `${form}: the largest change comes first`);

    const t = await browser.open(html);
    c.expect(t.problems().length === 0, `${form}: the page loads without console errors` +
      (t.problems().length ? ": " + JSON.stringify(t.problems()[0].params).slice(0, 300) : ""));
    const info = await t.evaluate(`(() => {
      const d = window.sptraceDiff, m = d.model, out = {};
      const canvas = document.querySelector('canvas'), ctx = canvas.getContext('2d');
      const r = canvas.getBoundingClientRect(), scale = canvas.width / r.width;
      for (let i = 1; i < m.n; i++) {
        const name = m.names[m.name[i]], w = d.fg.where(i);
        let px = null;
        if (w) {
          const p = ctx.getImageData(Math.round((w.x - r.left + Math.min(3, w.w / 2)) * scale),
                                     Math.round((w.y - r.top + w.h / 2) * scale), 1, 1).data;
          px = [p[0], p[1], p[2]];
        }
        out[name] = { colour: d.colour(i), change: d.change(i), px };
      }
      return { nodes: out, labels: d.fg.labels().map((l) => l.name), ran: window.__ran };
    })()`);
    const n = info.nodes;
    c.expect(["app/A.mA", "app/B.mB", "app/C.mC", "app/D.mD", `app/E.${EVIL}`].every((k) => k in n),
      `${form}: the page holds NEW's frames, the hostile one among them`);
    const hue = (k) => (n[k] && /^hsl\((\d+)/.exec(n[k].colour || "") || [])[1];
    c.expect(hue("app/C.mC") === "0" && hue("app/D.mD") === "0", `${form}: frames whose share grew are red`);
    c.expect(hue("app/B.mB") === "215", `${form}: a frame whose share shrank is blue`);
    c.expect(n["app/A.mA"] && n["app/A.mA"].colour === "hsl(0,0%,84%)", `${form}: an unchanged frame is grey`);
    const px = (k) => (n[k] && n[k].px) || [0, 0, 0];
    const [cr, , cb] = px("app/C.mC"), [br, , bb] = px("app/B.mB"), [ar, ag, ab] = px("app/A.mA");
    c.expect(cr > cb + 40 && bb > br + 40 && Math.max(ar, ag, ab) - Math.min(ar, ag, ab) < 12,
      `${form}: the canvas draws them so (C ${px("app/C.mC")}, B ${px("app/B.mB")}, A ${px("app/A.mA")})`);
    c.expect(info.ran.length === 0, `${form}: no name ran as code`);

    // The tooltip of C gives both sides.
    const w = await t.evaluate(`(() => { const m = window.sptraceDiff.model;
      for (let i = 1; i < m.n; i++) if (m.names[m.name[i]] === 'app/C.mC') return window.sptraceDiff.fg.where(i);
      return null; })()`);
    if (w) await t.mouse("mouseMoved", w.x + Math.min(5, w.w / 2), w.y + w.h / 2);
    await new Promise((r) => setTimeout(r, 150));
    const tip = await t.evaluate("(document.querySelector('.fg-tip') || {}).innerText || ''");
    c.expect(/base: 4 samples \(40\.00%\)/.test(tip) && /new: 6 samples \(60\.00%\)/.test(tip) &&
      /change: \+20\.00 points/.test(tip), `${form}: the tooltip gives both sides (${JSON.stringify(tip)})`);
  }
  for (const real of realTraces) {
    const label = path.basename(real);
    const span = Number(/^time span\s+([\d.]+) s/m.exec(execFileSync(sptrace, ["stats", real]).toString())[1]);
    const mid = String(span / 2);
    const html = path.join(work, label + ".html");
    const out = execFileSync(sptrace, ["diff", real, "--base-to", mid, "--from", mid, "-o", html],
      { maxBuffer: 1 << 28 }).toString("utf8");
    const rows = table(out);
    c.expect(rows.size > 0, `${label} by halves: the table lists ${rows.size} methods`);
    const t = await browser.open(html);
    c.expect(t.problems().length === 0, `${label} by halves: the page loads without console errors` +
      (t.problems().length ? ": " + JSON.stringify(t.problems()[0].params).slice(0, 300) : ""));
    const got = await t.evaluate(`(() => {
      const d = window.sptraceDiff, m = d.model;
      let up = 0, down = 0;
      for (let i = 1; i < m.n; i++) {
        if (d.change(i) > d.change(up) || up === 0) up = i;
        if (d.change(i) < d.change(down) || down === 0) down = i;
      }
      return { n: m.n, names: [...new Set(Array.from(m.name).slice(1).map((k) => m.names[k]))],
               up: [d.change(up), d.colour(up)], down: [d.change(down), d.colour(down)] };
    })()`);
    const collapsed = execFileSync(sptrace, ["collapse", real, "--from", mid], { maxBuffer: 1 << 28 }).toString("utf8");
    const frames = new Set();
    for (const line of collapsed.split("\n")) if (line) for (const f of line.slice(0, line.lastIndexOf(" ")).split(";")) frames.add(f);
    const names = new Set(got.names);
    c.expect(names.size === frames.size && [...frames].every((f) => names.has(f)),
      `${label} by halves: the page holds the ${frames.size} frames of the new half (${names.size})`);
    c.expect(!(got.up[0] > 0.02) || /^hsl\(0,/.test(got.up[1]), `${label} by halves: the frame that grew most is red (${got.up})`);
    c.expect(!(got.down[0] < -0.02) || /^hsl\(215,/.test(got.down[1]),
      `${label} by halves: the frame that shrank most is blue (${got.down})`);
  }
} catch (e) {
  c.fail("error: " + (e.stack || e));
}
clearTimeout(watchdog);
await browser.close();
const code = c.done();
if (code === 0) fs.rmSync(work, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
process.exit(code);
