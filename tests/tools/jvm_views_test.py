#!/usr/bin/env python3
"""What the views make of real traces: the agent in a real JVM profiles
sptest.ViewsTarget (one busy thread among an idle HTTP server and threads in
accept, socket and pipe reads; threads with names beyond U+FFFF and with an
unpaired surrogate; an unnamed application thread in a lambda) and the demo,
and the views must show the busy thread's work in the CPU view, the waits as
idle, names in standard UTF-8 that compare between runs, the filters at work,
and neither frameless threads nor the agent's own thread in drawn views.

Usage: jvm_views_test.py JAVA AGENT_SO TRACKER_JAR TARGET_JAR DEMO_JAR SPTRACE WORKDIR
Exit status: 0 passed, 1 failed, 77 skipped (what is missing is printed).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
failures = []
SMILE = "sp-smile-\U0001F600"
LONE = "sp-lone\uFFFD"


def expect(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def profile(java, agent, tracker, jar, main, args, work, name):
    out = os.path.join(work, name) + "/"
    os.makedirs(out)
    cmd = [java, f"-agentpath:{agent}", "-cp", tracker + os.pathsep + jar,
           f"-Dzor.profiler.outputTraceDirectory={out}", "-Dzor.profiler.outputNuboTrace=0123456789",
           "-Dzor.profiler.samplingRatio=4000", main] + args
    run = subprocess.run(cmd, capture_output=True, timeout=120)
    expect(run.returncode == 0, f"{main} runs under the agent (exit {run.returncode}) "
           + run.stderr.decode(errors="replace")[-600:])
    return out + "samplingOutput.txt"


def main():
    java, agent, tracker, target, demo, sptrace, workdir = sys.argv[1:8]
    for path, what in ((java, "java"), (agent, "agent library"), (tracker, "tracker jar"),
                       (target, "test program jar"), (demo, "demo jar"), (sptrace, "sptrace")):
        if not os.path.exists(path):
            print(f"SKIP: {what} not found: {path}")
            return SKIP
    os.makedirs(workdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="jvm-views-", dir=workdir)
    trace = profile(java, agent, tracker, target, "sptest.ViewsTarget", ["1500"], work, "views")

    def sp(*args, t=trace):
        p = subprocess.run([sptrace] + list(args[:1]) + [t] + list(args[1:]), capture_output=True, timeout=120)
        return p.returncode, p.stdout.decode("utf-8", "surrogateescape"), p.stderr.decode(errors="replace")

    def folded(*args, t=trace):
        rc, out, err = sp("collapse", *args, t=t)
        expect(rc == 0, f"collapse {' '.join(args)} exits 0: {err[-300:]}")
        stacks = {}
        for line in out.splitlines():
            m = re.fullmatch(r"(.+) (\d+)", line)
            if m:
                stacks[m.group(1)] = stacks.get(m.group(1), 0) + int(m.group(2))
        return stacks

    def share(stacks, pred):
        n = sum(stacks.values())
        return sum(c for s, c in stacks.items() if pred(s)) / max(1, n), n

    # Waiting threads are out of the CPU view: the busy thread is what it shows.
    busy, n = share(folded(), lambda s: s.endswith("sptest/ViewsTarget.spin") or "ViewsTarget.lambda$main$" in s)
    expect(busy > 0.8 and n > 50, f"the default (runnable) view is the busy thread's: {busy:.2f} of {n}")
    rc, out, _ = sp("top", "--limit", "3")
    rows = re.findall(r"^ +\d+ +[\d.]+% +\d+ +[\d.]+%  (\S+)$", out, re.M)
    expect(rc == 0 and rows[:1] == ["sptest/ViewsTarget.spin"], f"top: spin is hottest by self: {rows[:3]}")

    # The waits are idle, each thread nearly always.
    idle = folded("--state", "idle", "--per-thread")
    for thread in ("HTTP-Dispatcher", "sp-accept", "sp-socket-read", "sp-pipe-read", "Reference Handler"):
        mine = sum(c for s, c in idle.items() if s.startswith(thread + ";"))
        total = sum(folded("--state", "all", "--thread", f"^{thread}$").values())
        expect(total > 30 and mine > 0.9 * total, f"{thread} is idle: {mine} of {total}")
    inner = {s.rsplit(";", 1)[-1] for s in idle}
    for frame in ("sun/nio/ch/EPoll.wait", "sun/nio/ch/Net.accept", "sun/nio/ch/SocketDispatcher.read0",
                  "java/lang/ref/Reference.waitForReferencePendingList"):
        expect(frame in inner, f"{frame} is innermost in the idle view")

    # stats counts the classes and lists the agent's thread apart.
    rc, out, _ = sp("stats")
    classes = dict(re.findall(r"^  (idle|running|native|blocked|waiting|sleeping|other) +(\d+)", out, re.M))
    expect(rc == 0 and set(classes) == {"idle", "running", "native", "blocked", "waiting", "sleeping", "other"}
           and int(classes["idle"]) > 4 * 30 and int(classes["running"]) > 30,
           f"stats counts samples per state class: {classes}")
    threads = re.findall(r"^ +\d+  (.*)  \(id -?\d+\)$", out, re.M)
    agent_line = re.search(r"^agent thread +(Thread-\d+) \(id \d+\)", out, re.M)
    expect(agent_line is not None and agent_line.group(1) not in threads,
           "stats names the agent's thread apart, not among the threads: "
           + (agent_line.group(0) if agent_line else out[-400:]))
    app_unnamed = [t for t in threads if re.fullmatch(r"Thread-\d+", t)]
    expect(len(app_unnamed) == 1, f"the application's unnamed thread stays listed: {app_unnamed}")
    expect(SMILE in threads and LONE in threads, f"stats shows names in standard UTF-8: {threads}")

    # Frameless threads (and so the agent's) are in no drawn view.
    roots = {s.split(";", 1)[0] for s in folded("--per-thread", "--state", "all")}
    expect(not roots & {"Signal Dispatcher", "Notification Thread", "Attach Listener"}
           and (agent_line is None or agent_line.group(1) not in roots),
           f"--per-thread --state all draws no frameless thread: {sorted(roots)}")
    expect(app_unnamed and app_unnamed[0] in roots, "the application's unnamed thread is drawn")

    # Standard UTF-8 out, and filters that match it.
    smile = folded("--per-thread", "--state", "all", "--thread", "\U0001F600")
    expect(smile and all(s.startswith(SMILE + ";") for s in smile), f"--thread matches U+1F600: {list(smile)[:2]}")
    rc, out, _ = sp("stats", "--episode-name", "\U0001F600$")
    m = re.search(r"^passes +(\d+)", out, re.M)
    expect(rc == 0 and m and int(m.group(1)) > 10 and "ep-\U0001F600" in out,
           f"--episode-name matches U+1F600 and stats shows the name: {out[-300:]}")
    lone = folded("--per-thread", "--state", "all", "--thread", "^sp-lone")
    expect(lone and all(s.startswith(LONE + ";") for s in lone), f"an unpaired surrogate is U+FFFD: {list(lone)[:2]}")
    html = os.path.join(work, "flame.html")
    rc, _, err = sp("flame", "--per-thread", "--state", "all", "-o", html)
    page = open(html, encoding="ascii").read() if os.path.exists(html) else ""
    expect(rc == 0 and "sp-smile-\\ud83d\\ude00" in page and "sp-lone\\ufffd" in page,
           "the flame page carries the names as one code point each")

    # Lambda classes without their addresses, unless --raw-names.
    lam = folded("--state", "all", "--thread", f"^{app_unnamed[0] if app_unnamed else 'none'}$")
    expect(any("sptest/ViewsTarget$$Lambda.run;" in s for s in lam) and not any("0x" in s for s in lam),
           f"the lambda's class is shown without its address: {list(lam)[:1]}")
    raw = folded("--state", "all", "--raw-names", "--thread", f"^{app_unnamed[0] if app_unnamed else 'none'}$")
    expect(any(re.search(r"\$\$Lambda(\$\d+)?\.0x[0-9a-f]+\.run;", s) for s in raw),
           f"--raw-names keeps the address: {list(raw)[:1]}")

    # Exclude and frame filters.
    no_busy = folded("--exclude-thread", "^sp-busy$")
    expect(no_busy and not any("ViewsTarget.spin" in s for s in no_busy), "--exclude-thread drops the busy thread")
    only = folded("--state", "all", "--include-frame", r"ViewsTarget\.spin$")
    expect(only and all("sptest/ViewsTarget.spin" in s for s in only), "--include-frame keeps stacks with spin only")
    dropped = folded("--state", "idle", "--exclude-frame", r"^sun/nio/")
    expect(dropped and not any("sun/nio/" in s for s in dropped), "--exclude-frame drops stacks with the frame")
    hidden = folded("--state", "all", "--hide-frame", r"^java/lang/Thread\.run")
    expect(hidden and not any("java/lang/Thread.run" in s for s in hidden)
           and any(s.endswith("sptest/ViewsTarget.spin") for s in hidden), "--hide-frame drops the frames only")

    # The demo: the Reference Handler's wait no longer tops the CPU view.
    demo_trace = profile(java, agent, tracker, demo, "zor.demo.DemoApp", ["1"], work, "demo")
    rc, out, _ = sp("top", "--limit", "5", t=demo_trace)
    rows = re.findall(r"^ +\d+ +[\d.]+% +\d+ +[\d.]+%  (\S+)$", out, re.M)
    expect(rc == 0 and rows and not any("Reference" in r for r in rows) and rows[0].startswith(("zor/", "java/", "sun/")),
           f"the demo's top methods are its work: {rows[:5]}")
    lambdas = [s for s in folded("--state", "all", t=demo_trace) if "$$Lambda" in s]
    expect(lambdas and not any("0x" in s for s in lambdas), "the demo's lambda frames compare between runs")

    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(failures)} check(s) failed" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
