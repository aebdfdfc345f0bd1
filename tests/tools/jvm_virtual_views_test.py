#!/usr/bin/env python3
"""What the views make of virtual threads in a real trace: the agent in JDK 25 profiles four
CPU-bound virtual threads beside one CPU-bound platform thread (zor.agenttest.VirtualThreads), and

  - collapse --per-thread roots each virtual thread's stacks at "[virtual #ID]", one root per
    virtual thread, each holding its work (virtualSpin) under Continuation.enter;
  - --group-virtual puts exactly those samples under the one root "[virtual threads]" and leaves
    the platform thread's root as it was;
  - the default (CPU) view holds the virtual threads' work and not their carriers' wait in
    Continuation.run, which --state waiting shows under the carriers' names;
  - stats lists the virtual threads as "[virtual #ID]".

Usage: jvm_virtual_views_test.py JAVA AGENT_SO TRACKER_JAR VIRTUAL_JAR SPTRACE WORKDIR
Exit status: 0 passed, 1 failed, 77 skipped (what is missing is printed).
"""
import collections
import os
import re
import subprocess
import sys
import tempfile

failures = []


def expect(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def main():
    java, agent, tracker, jar, sptrace, workdir = sys.argv[1:7]
    for path in (java, agent, tracker, jar, sptrace):
        if not os.path.exists(path):
            print(f"SKIP: not found: {path}")
            return 77
    os.makedirs(workdir, exist_ok=True)
    out = tempfile.mkdtemp(prefix="jvm-virtual-views-", dir=workdir) + "/"
    run = subprocess.run([java, f"-agentpath:{agent}", "-cp", tracker + os.pathsep + jar,
                          f"-Dzor.profiler.outputTraceDirectory={out}", "-Dzor.profiler.outputNuboTrace=0123456789",
                          "-Dzor.profiler.samplingRatio=4000", "zor.agenttest.VirtualThreads", "mixed", "2000"],
                         capture_output=True, timeout=120)
    expect(run.returncode == 0, f"the program runs under the agent (exit {run.returncode})")
    trace = out + "samplingOutput.txt"

    def folded(*args):
        p = subprocess.run([sptrace, "collapse", trace] + list(args), capture_output=True, timeout=120)
        expect(p.returncode == 0, f"collapse {' '.join(args)} exits 0")
        rows = collections.Counter()
        for line in p.stdout.decode("utf-8", "surrogateescape").splitlines():
            stack, _, n = line.rpartition(" ")
            rows[stack] += int(n)
        return rows

    per_thread = folded("--per-thread")
    roots = collections.Counter()
    for stack, n in per_thread.items():
        roots[stack.split(";")[0]] += n
    virtual = {r: n for r, n in roots.items() if re.fullmatch(r"\[virtual #\d+\]", r)}
    expect(len(virtual) == 4, f"four [virtual #ID] roots: {sorted(virtual)}")
    for stack, n in per_thread.items():
        frames = stack.split(";")
        if frames[0] in virtual:
            expect(frames[1] == "jdk/internal/vm/Continuation.enter", f"{frames[0]} starts at Continuation.enter")
    spin = sum(n for s, n in per_thread.items() if s.split(";")[0] in virtual and s.endswith("virtualSpin"))
    total = sum(virtual.values())
    expect(spin >= 0.9 * total, f"the virtual roots hold virtualSpin ({spin} of {total})")

    grouped = folded("--group-virtual")
    groot = collections.Counter()
    for stack, n in grouped.items():
        groot[stack.split(";")[0]] += n
    expect(groot["[virtual threads]"] == sum(virtual.values()),
           f"[virtual threads] holds the virtual roots' samples ({groot['[virtual threads]']})")
    expect(not any(r.startswith("[virtual #") for r in groot), "no [virtual #ID] root is left with --group-virtual")
    expect(groot["platform-spin"] == roots["platform-spin"] > 0, "the platform thread's root is unchanged")

    cpu = folded()
    expect(not any(s.endswith("jdk/internal/vm/Continuation.run") for s in cpu),
           "the CPU view holds no carrier waiting in Continuation.run")
    waiting = folded("--per-thread", "--state", "waiting")
    expect(any(s.startswith("ForkJoinPool-") and s.endswith("jdk/internal/vm/Continuation.run") for s in waiting),
           "--state waiting shows the carriers in Continuation.run")

    stats = subprocess.run([sptrace, "stats", trace], capture_output=True, timeout=120).stdout.decode()
    listed = set(re.findall(r"\[virtual #(\d+)\]  \(id (\d+)\)", stats))
    expect(len(listed) == 4 and all(a == b for a, b in listed), f"stats lists four [virtual #ID] threads: {listed}")
    print("FAILED" if failures else "PASSED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
