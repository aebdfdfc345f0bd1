// `sptrace speedscope` files loaded into the real speedscope (its installed files, over file://, no
// network) in headless Chromium: each imports without errors, shows one profile per thread with the
// thread names of `sptrace collapse --per-thread`, and each thread's sandwich table holds exactly the
// frames of that thread's stacks; hostile and non-ASCII names arrive as text.
//
//   node --experimental-websocket speedscope_browser_test.mjs SPTRACE MAKE_TRACE SPEEDSCOPE_DIR WORKDIR [TRACE...]
// Exit status: 0 passed, 1 failed, 77 skipped (no chromium, no WebSocket, no speedscope).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { SKIP, cannotRun, checker, launch } from "./browser.mjs";

const [sptrace, makeTrace, speedscopeDir, workArg, ...traces] = process.argv.slice(2);
const index = path.join(speedscopeDir || "", "index.html");
if (!speedscopeDir || !fs.existsSync(index)) {
  console.log("SKIP: speedscope is not installed (scripts/ensure-deps test installs it; CMake SP_SPEEDSCOPE_DIR)");
  process.exit(SKIP);
}
const why = cannotRun();
if (why) {
  console.log("SKIP: " + why);
  process.exit(SKIP);
}
const work = fs.mkdtempSync(path.join(workArg, "speedscope-"));
const c = checker();

// ---- a trace of hostile and non-ASCII names --------------------------------
const EVIL_THREAD = "evil</title><script>alert(3)</script>";
const ODD_THREAD = "w\u00f6rker-\u6f22";
// U+1F600 as the VM writes it: two 3-byte surrogates (modified UTF-8).
const SMILE_MODIFIED = Buffer.from([0xed, 0xa0, 0xbd, 0xed, 0xb8, 0x80]);
const header =
  "$\t#\tnumberOfThreads\tthreadID\tthreadName\tcurrentEpisode\tcurrentTime\n" +
  "$\t@\tthreadStackSize\tthreadStateInHex\tthreadStateInDec\tthreadName\tthreadID\n" +
  "$\t%\tmethodName\tdeclaringClassName\n";
const thread = (name, id, frames) =>
  `@\t${frames.length}\t5h\t5\t${name}\t${id}\n` + frames.map((f) => `%\t${f}\n`).join("") + "&\tfalse\n";
const parts = [header];
for (let pass = 0; pass < 3; pass++) {
  parts.push(`#\t3\t1\tep\t0\t${1000000000 + pass * 100000000}\n`);
  parts.push(thread("main", 1, ["work\tLapp/Main;", "main\tLapp/Main;"]));
  parts.push(thread(EVIL_THREAD, 2, ["</script><img src=x onerror=alert(1)>\tLx/Evil;", "run\tLjava/lang/Thread;"]));
  parts.push(Buffer.concat([Buffer.from(`@\t1\t5h\t5\t${ODD_THREAD}\t3\n%\tsmile`), SMILE_MODIFIED,
    Buffer.from("\tLx/Q;\n&\tfalse\n")]));
  parts.push(`!\t${1000500000 + pass * 100000000}\n`);
}
const textPath = path.join(work, "names.txt");
fs.writeFileSync(textPath, Buffer.concat(parts.map((p) => (Buffer.isBuffer(p) ? p : Buffer.from(p, "utf8")))));
const namesTrace = path.join(work, "names.trace");
execFileSync(makeTrace, [textPath, namesTrace]);

// ---- what sptrace's own views say -----------------------------------------
function expected(trace) {
  const out = execFileSync(sptrace, ["collapse", trace, "--per-thread"], { maxBuffer: 1 << 30 }).toString("utf8");
  const frames = new Map();  // thread name -> Set of frame names
  for (const line of out.split("\n")) {
    if (!line) continue;
    const stack = line.slice(0, line.lastIndexOf(" ")).split(";");
    if (stack.length < 2) continue;  // a thread without frames is not drawn
    if (!frames.has(stack[0])) frames.set(stack[0], new Set());
    for (const f of stack.slice(1)) frames.get(stack[0]).add(f);
  }
  return frames;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function check(browser, trace, label, extra) {
  const json = path.join(work, label + ".json");
  execFileSync(sptrace, ["speedscope", trace, "-o", json]);
  const want = expected(trace);
  // speedscope's own command line hands a profile over as a script that calls loadFileFromBase64.
  const loader = path.join(work, label + ".js");
  fs.writeFileSync(loader, `speedscope.loadFileFromBase64(${JSON.stringify(label + ".json")}, ` +
    `${JSON.stringify(fs.readFileSync(json).toString("base64"))})`);
  const t = await browser.open(index, { hash: "#localProfilePath=" + loader });
  const key = async (k) => {
    await t.page("Input.dispatchKeyEvent", { type: "keyDown", key: k, ...(k.length === 1 ? { text: k } : {}) });
    await t.page("Input.dispatchKeyEvent", { type: "keyUp", key: k });
    await sleep(150);
  };
  const toolbar = async () => t.evaluate("document.body.innerText.split('\\n').find((l) => / \\(\\d+\\/\\d+\\)$/.test(l)) || ''");
  let bar = "";
  for (let i = 0; i < 100 && !bar; i++) {
    bar = await toolbar();
    if (!bar) await sleep(100);
  }
  const m = /^(.*) \((\d+)\/(\d+)\)$/.exec(bar);
  const nThreads = [...want.keys()].length;
  c.expect(m && Number(m[3]) >= nThreads, `${label}: speedscope shows ${m ? m[3] : "no"} profiles, ` +
    `one per thread of collapse --per-thread (${nThreads} names)`);
  // Chromium's notes about its software WebGL are about the machine, not the file.
  const realProblems = () => t.problems().filter((e) => !(e.method === "Log.entryAdded" &&
    e.params.entry.source === "rendering" && e.params.entry.level === "warning"));
  const problems = realProblems();
  c.expect(problems.length === 0, `${label}: imports without errors` +
    (problems.length ? ": " + JSON.stringify(problems[0].params).slice(0, 400) : ""));
  c.expect((await t.evaluate("window.__ran.length")) === 0, `${label}: no name ran as code`);
  if (!m) return;

  // The profile list ('t') names every thread, each with a weight.
  await key("t");
  const rows = await t.evaluate("[...document.querySelectorAll('table tr')].map((r) => [...r.cells].map((x) => x.innerText))");
  await key("Escape");
  const listed = rows.filter((r) => r.length === 3 && /^\d+$/.test(r[0])).map((r) => r[1]);
  const missing = [...want.keys()].filter((n) => !listed.includes(n));
  c.expect(missing.length === 0, `${label}: the profile list names every thread` +
    (missing.length ? `; missing ${JSON.stringify(missing.slice(0, 5))}` : ""));
  c.expect(rows.filter((r) => r.length === 3 && /^\d+$/.test(r[0])).every((r) => !/^0(\.0+)?ns$/.test(r[2])),
    `${label}: every thread has a weight`);

  // Each profile's sandwich table ('3') lists that thread's frames; the table is virtual, so it
  // is scrolled through to its end.
  await key("3");
  const seen = new Map();
  for (let p = 0; p < Number(m[3]); p++) {
    const name = /^(.*) \(\d+\/\d+\)$/.exec(await toolbar())[1];
    const names = await t.evaluate(`(async () => {
      const names = new Set();
      // The table's header is a table of its own; the profile list's holds its header row.
      const table = () => [...document.querySelectorAll('table')].find((x) => x.rows.length > 0 &&
        x.rows[0].cells.length === 3 && !/Symbol Name|Total Weight/.test(x.innerText));
      const sc = [...document.querySelectorAll('div')].find((d) => d.scrollHeight > d.clientHeight + 5 &&
        getComputedStyle(d).overflowY !== 'visible' && d.contains(table()));
      // The list may keep the scroll position of the profile before.
      if (sc) {
        sc.scrollTop = 0;
        await new Promise((r) => setTimeout(r, 50));
      }
      for (let guard = 0; guard < 10000 && table(); guard++) {
        for (const r of table().querySelectorAll('tr')) if (r.cells.length === 3) names.add(r.cells[2].innerText);
        if (!sc || sc.scrollTop + sc.clientHeight >= sc.scrollHeight - 1) break;
        sc.scrollTop += sc.clientHeight;
        await new Promise((r) => setTimeout(r, 20));
      }
      return [...names];
    })()`);
    if (!seen.has(name)) seen.set(name, new Set());
    for (const n of names) seen.get(name).add(n);
    await key("n");
  }
  let bad = [];
  for (const [name, frames] of want) {
    const got = seen.get(name) || new Set();
    const extra = [...got].filter((f) => !frames.has(f)), lost = [...frames].filter((f) => !got.has(f));
    if (extra.length || lost.length) bad.push({ name, extra: extra.slice(0, 3), lost: lost.slice(0, 3) });
  }
  c.expect(bad.length === 0, `${label}: each thread's sandwich table holds the frames of its stacks` +
    (bad.length ? ": " + JSON.stringify(bad.slice(0, 3)) : ` (${[...want.values()].reduce((a, s) => a + s.size, 0)})`));
  // The other two views draw the same profiles without complaint.
  const before = realProblems().length;
  for (const view of ["2", "1"]) {
    await key(view);
    await sleep(300);
  }
  const after = realProblems();
  c.expect(after.length === before, `${label}: the left heavy and time order views draw without errors` +
    (after.length > before ? ": " + JSON.stringify(after[after.length - 1].params).slice(0, 300) : ""));
  if (extra) await extra(t, seen);
}

const browser = await launch(work);
const watchdog = setTimeout(() => { c.fail("timed out after 240 s"); process.exit(c.done()); }, 240000);
try {
  await check(browser, namesTrace, "names", async (t, seen) => {
    c.expect(seen.has(EVIL_THREAD) && seen.has(ODD_THREAD), "names: hostile and non-ASCII thread names shown as text");
    const odd = seen.get(ODD_THREAD) || new Set();
    c.expect(odd.has("x/Q.smile\u{1F600}"), "names: a character above U+FFFF arrives as itself, from standard UTF-8");
    const evil = seen.get(EVIL_THREAD) || new Set();
    c.expect(evil.has("x/Evil.</script><img src=x onerror=alert(1)>"), "names: markup in a method name is text");
  });
  for (const trace of traces) await check(browser, trace, path.basename(trace).replace(/[^A-Za-z0-9_.-]/g, "_"));
} catch (e) {
  c.fail("error: " + (e.stack || e));
}
clearTimeout(watchdog);
await browser.close();
const code = c.done();
if (code === 0) fs.rmSync(work, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
process.exit(code);
