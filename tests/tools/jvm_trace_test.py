#!/usr/bin/env python3
"""sptrace on a real trace: the agent in a real JVM profiles sptest.TraceTarget
(a burner deeper than the stack depth, a sleeper, a waiter, a thread blocked on
a monitor with a non-ASCII name, two episodes), and every sptrace command must
show what those threads did.

The trace is also cut into blocks at random places (MAKE_TRACE), and collapse
of each cutting must equal a plain count of the stacks in the trace's records.

Usage: jvm_trace_test.py JAVA AGENT_SO TRACKER_JAR TARGET_JAR SPTRACE WORKDIR MAKE_TRACE
Exit status: 0 passed, 1 failed, 77 skipped (what is missing is printed).
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
failures = []


def expect(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def plain_stack_count(text, runnable_only, per_thread):
    """Folded stacks counted in the simplest way: a thread record opens a stack,
    its frame records fill it innermost first, its flag record counts it; a
    thread without frames is drawn in no view. (sptrace runs with --raw-names
    and takes all runnable records, idle ones too, to compare with this.)"""
    def shown(s):
        return s.replace(";", "_")
    stacks, open_stack = {}, None
    for line in text.split("\n"):
        f = line.split("\t")
        if f[0] == "@" and len(f) >= 6:
            open_stack = (int(f[1]), int(f[3]), "\t".join(f[4:-1]), [])
        elif f[0] == "%" and open_stack is not None:
            method, cls = f[1], f[2]
            if cls.startswith("L") and cls.endswith(";"):
                cls = cls[1:-1]
            open_stack[3].append(shown(cls + "." + method))
        elif f[0] == "&" and open_stack is not None:
            size, state, name, frames = open_stack
            open_stack = None
            if runnable_only and not state & 0x4:
                continue
            if size == 0 and not frames:
                continue
            roots = ([shown(name or "[unnamed thread]")] if per_thread else []) + (
                ["[truncated]"] if size > len(frames) else [])
            folded = roots + frames[::-1]
            if folded:
                key = ";".join(folded)
                stacks[key] = stacks.get(key, 0) + 1
        elif f[0] in ("#", "!"):
            open_stack = None
    return stacks


def main():
    java, agent, tracker, targets, sptrace, workdir, make_trace = sys.argv[1:8]
    for path, what in ((java, "java"), (agent, "agent library"), (tracker, "tracker jar"),
                       (targets, "test program jar"), (sptrace, "sptrace"), (make_trace, "make_trace")):
        if not os.path.exists(path):
            print(f"SKIP: {what} not found: {path}")
            return SKIP
    os.makedirs(workdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="jvm-trace-", dir=workdir)
    cmd = [java, f"-agentpath:{agent}", "-cp", tracker + os.pathsep + targets,
           f"-Dzor.profiler.outputTraceDirectory={work}/", "-Dzor.profiler.outputNuboTrace=0123456789",
           "-Dzor.profiler.samplingRatio=1000", "-Dzor.profiler.stackDepth=16", "sptest.TraceTarget", "1500"]
    run = subprocess.run(cmd, capture_output=True, timeout=120)
    expect(run.returncode == 0, f"the JVM runs the target with the agent (exit {run.returncode}) "
           + run.stderr.decode(errors="replace")[-600:])
    trace = os.path.join(work, "samplingOutput.txt")
    if not os.path.exists(trace):
        expect(False, "the agent wrote " + trace)
        return 1

    def sp(*args):
        p = subprocess.run([sptrace] + list(args), capture_output=True, timeout=120)
        return p.returncode, p.stdout.decode("utf-8", "surrogateescape"), p.stderr.decode(errors="replace")

    rc, out, err = sp("check", trace)
    expect(rc == 0 and "clean" in out, f"check finds the agent's trace clean: {out[-800:]} {err}")
    passes = int(re.search(r"(\d+) passes", out).group(1)) if re.search(r"(\d+) passes", out) else 0
    expect(passes >= 30, f"at least 30 passes in 1.5 s at pauses below 1 ms: {passes}")

    rc, text, _ = sp("cat", trace)
    expect(rc == 0 and text.startswith("$\t#\tnumberOfThreads\t"), "cat starts with the header records")
    expect(text.count("\n#\t") == passes, "cat holds one sample record per pass")

    def folded(*args):
        rc, out, err = sp("collapse", trace, *args)
        stacks = {}
        for line in out.splitlines():
            m = re.fullmatch(r"(.+) (\d+)", line)
            expect(m is not None, f"folded line parses: {line[:200]}")
            if m:
                stacks[m.group(1)] = stacks.get(m.group(1), 0) + int(m.group(2))
        expect(rc == 0, f"collapse {' '.join(args)} exits 0: {err}")
        return stacks

    def all_stacks(stacks, pred, what, at_least=5):
        n = sum(stacks.values())
        bad = [s for s in stacks if not pred(s)]
        expect(n >= at_least and not bad, f"{what}: {n} samples" + (f", off: {bad[:3]}" if bad else ""))

    burner = folded("--thread", "^sp-burner$")
    deep = {s: n for s, n in burner.items() if s.startswith("[truncated];")}
    share = sum(deep.values()) / max(1, sum(burner.values()))
    # Stacks are taken at safepoints: a few samples land in the loop around burn().
    expect(share > 0.8, f"most burner samples are deep in burn() under a [truncated] root: {share:.2f}")
    all_stacks(deep, lambda s: s.endswith("sptest/TraceTarget.burn") and s.count(";") == 16,
               "each truncated burner stack holds the 16 written frames, innermost burn()")
    all_stacks(folded("--thread", "^sp-sleeper$", "--state", "sleeping"),
               lambda s: "java/lang/Thread.sleep" in s, "the sleeper sleeps in Thread.sleep")
    all_stacks(folded("--thread", "^sp-waiter$", "--state", "waiting"),
               lambda s: "java/lang/Object.wait" in s, "the waiter waits in Object.wait")
    blocked = folded("--state", "blocked", "--per-thread", "--dotted")
    # Other threads may block for a moment (class loading, thread exit); the
    # thread with the non-ASCII name is blocked all the time, in its lambda.
    mine = {s: n for s, n in blocked.items() if s.startswith("sp-blocked-\u00e9\u6f22;")}
    expect(sum(mine.values()) > 0.9 * sum(blocked.values()) and sum(mine.values()) > 50,
           f"blocked samples are those of the thread with the non-ASCII name: {sorted(blocked.items())[:4]}")
    in_lambda = sum(n for s, n in mine.items() if ";sptest.TraceTarget.lambda$" in s)
    expect(in_lambda > 0.9 * sum(mine.values()), "it is blocked in its lambda (at exit: on the thread group)")
    idle = sum(folded("--thread", "^sp-(sleeper|waiter)$", "--state", "all").values())
    busy = sum(folded("--thread", "^sp-(sleeper|waiter)$").values())
    expect(idle > 30 and busy < 0.3 * idle, f"sleeper and waiter are rarely runnable: {busy} of {idle}")

    rc, out, _ = sp("top", trace, "--thread", "^sp-burner$", "--limit", "3")
    rows = re.findall(r"^ +\d+ +[\d.]+% +\d+ +[\d.]+%  (\S+)$", out, re.M)
    expect(rc == 0 and rows[:1] == ["sptest/TraceTarget.burn"], f"top: burn is hottest by self: {rows}")

    rc, out, _ = sp("stats", trace)
    episodes = dict((name, int(n)) for n, _, name in re.findall(r"^ +(\d+)  (-?\d+)  (.*)$", out, re.M))
    expect(rc == 0 and episodes.get("episode-one", 0) > 10 and episodes.get("episode-two", 0) > 10,
           f"stats lists both episodes with their passes: {episodes}")
    span = re.search(r"time span +([\d.]+) (ms|s)", out)
    secs = float(span.group(1)) / (1000 if span and span.group(2) == "ms" else 1) if span else 0
    expect(1.0 < secs < 10, f"time span about the 1.5 s run: {secs}")
    expect(re.search(r"agent time per pass +mean", out) is not None, "stats gives the agent's time per pass")
    rc, one, _ = sp("stats", trace, "--episode-name", "one$")
    m = re.search(r"^passes +(\d+)", one, re.M)
    expect(m is not None and int(m.group(1)) == episodes.get("episode-one"), "--episode-name keeps that episode's passes")

    # A second opinion on collapse: the stacks counted straight from the
    # records, against collapse on the same text cut into blocks anywhere.
    text_path = os.path.join(work, "trace-text.txt")
    with open(text_path, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text)
    rng = random.Random(20261221)
    for cutting in range(20):
        cut = os.path.join(work, f"cut-{cutting}.txt")
        seed, blocks = rng.randrange(1 << 30), rng.randrange(2, 60)
        subprocess.run([make_trace, text_path, cut, "--random-cuts", str(seed), str(blocks)], check=True)
        for args, runnable_only, per_thread in ((("--state", "idle,runnable", "--raw-names"), True, False),
                                                (("--state", "all", "--per-thread", "--raw-names"), False, True)):
            rc, out, err = sp("collapse", cut, *args)
            got = {}
            for line in out.splitlines():
                stack, _, count = line.rpartition(" ")
                got[stack] = got.get(stack, 0) + int(count)
            want = plain_stack_count(text, runnable_only, per_thread)
            expect(rc == 0 and got == want and sum(want.values()) > 100,
                   f"cutting {cutting} ({blocks} blocks, seed {seed}) collapse {' '.join(args)} equals the plain count"
                   + ("" if got == want else f": {len(got)} vs {len(want)} stacks, "
                      f"first differing {sorted(set(got.items()) ^ set(want.items()))[:2]} {err}"))
        os.remove(cut)

    # Read on several threads, every view gives what one thread gives.
    for args in (("collapse", "--per-thread", "--state", "all"), ("top", "--state", "all"), ("stats",),
                 ("flame", "--per-thread")):
        one = sp(args[0], trace, *args[1:], "--jobs", "1")
        for jobs in ("2", "5"):
            many = sp(args[0], trace, *args[1:], "--jobs", jobs)
            expect(many == one and one[0] == 0, f"{' '.join(args)} --jobs {jobs} equals --jobs 1")

    html = os.path.join(work, "flame.html")
    rc, _, err = sp("flame", trace, "--state", "all", "-o", html)
    page = open(html, encoding="ascii").read() if os.path.exists(html) else ""
    expect(rc == 0 and "sptest/TraceTarget.burn" in page and "sp-blocked" not in page,
           "flame writes an ASCII page with the frames (thread names only with --per-thread)")

    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(failures)} check(s) failed" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
