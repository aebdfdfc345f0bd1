#!/usr/bin/env python3
"""`sptrace pprof` read by the real pprof: on each trace and each set of filters,
  - `pprof -top -sample_index=samples` gives every method's flat and cum samples as
    `sptrace top` gives its self and total samples, and the same total;
  - `pprof -traces` (samples grouped by their labels) summed per thread and stack equals
    `sptrace collapse --per-thread` (less the threads without Java frames, which only that view shows);
  - `-tagfocus` on the thread label selects exactly that thread's samples;
  - the profile read on one thread (--jobs 1) is the same, byte for byte;
  - every sample carries the state and episode id labels (and the episode name where there is
    one), and its wall time is its pass interval.

  pprof_check.py PPROF SPTRACE WORKDIR TRACE...
Exit 0 passed, 1 failed."""
import collections
import gzip
import os
import re
import subprocess
import sys

FILTER_SETS = [[], ["--state", "all"], ["--state", "all", "--thread", "a", "--from", "0.5"]]
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)
    return ok


def run(cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    if r.returncode != 0:
        raise RuntimeError(f"exit {r.returncode}: {' '.join(cmd)}\n{r.stderr.decode(errors='replace')[-2000:]}")
    return r.stdout.decode("utf-8", errors="replace")


def sptrace_top(sptrace, trace, filters):
    """{method: (self, total)} and the sample count of `sptrace top`."""
    out = run([sptrace, "top", trace, *filters, "--limit", "100000000"])
    total = int(re.search(r"^(\d+) samples in", out, re.M).group(1))
    rows = {}
    for line in out.splitlines():
        m = re.match(r"^\s*(\d+)\s+[\d.]+%\s+(\d+)\s+[\d.]+%  (.*)$", line)
        if m:
            rows[m.group(3)] = (int(m.group(1)), int(m.group(2)))
    return rows, total


def pprof_top(pprof, profile, extra=()):
    out = run([pprof, "-top", "-sample_index=samples", "-nodecount=100000000", "-nodefraction=0", "-edgefraction=0",
               *extra, profile])
    m = re.search(r"Total samples = (\d+)", out)
    total = int(m.group(1)) if m else 0
    rows = {}
    for line in out.splitlines():
        m = re.match(r"^\s*(\d+)\s+[\d.]+%\s+[\d.]+%\s+(\d+)\s+[\d.]+%  (.*)$", line)
        if m:
            rows[m.group(3)] = (int(m.group(1)), int(m.group(2)))
    return rows, total


def pprof_traces(pprof, profile, extra=()):
    """[(labels dict, stack innermost first, count)] of `pprof -traces`."""
    out = run([pprof, "-traces", "-sample_index=samples", *extra, profile])
    blocks, cur = [], None
    for line in out.splitlines():
        if line.startswith("-----------+"):
            cur = {"labels": {}, "stack": [], "count": 0}
            blocks.append(cur)
            continue
        if cur is None or not line.strip():
            continue
        # A frame line: ten columns of count (or blanks), three spaces, the name.
        if len(line) > 13 and re.fullmatch(r"[ \d]{10}", line[:10]) and line[10:13] == "   ":
            if line[:10].strip():
                cur["count"] = int(line[:10])
            cur["stack"].append(line[13:])
            continue
        m = re.match(r"^\s*([A-Za-z_]+):  (.*)$", line)
        if m and not cur["stack"]:
            cur["labels"][m.group(1)] = m.group(2)
    # The listing ends with a separator line, which opens no sample.
    return [(b["labels"], b["stack"], b["count"]) for b in blocks if b["labels"] or b["stack"]]


def collapse_per_thread(sptrace, trace, filters):
    out = run([sptrace, "collapse", trace, *filters, "--per-thread"])
    lines = collections.Counter()
    for line in out.splitlines():
        stack, _, n = line.rpartition(" ")
        # A thread without Java frames shows as its name alone here; like top, pprof leaves it out.
        if ";" in stack:
            lines[stack] += int(n)
    return lines


def check_trace(pprof, sptrace, work, trace):
    name = os.path.basename(trace)
    for k, filters in enumerate(FILTER_SETS):
        what = f"{name} {' '.join(filters) or '(default filters)'}"
        profile = os.path.join(work, f"{name}.{k}.pb.gz")
        run([sptrace, "pprof", trace, *filters, "-o", profile])
        with open(profile, "rb") as f:
            check(f.read(2) == b"\x1f\x8b", f"{what}: the file is gzip")
        with gzip.open(profile) as f:
            message = f.read()
        # Read on one thread, the profile is the same, byte for byte.
        single = os.path.join(work, f"{name}.{k}.jobs1.pb.gz")
        run([sptrace, "pprof", trace, *filters, "--jobs", "1", "-o", single])
        with gzip.open(single) as f:
            check(f.read() == message, f"{what}: --jobs 1 gives the same profile")

        top, top_total = sptrace_top(sptrace, trace, filters)
        ptop, ptotal = pprof_top(pprof, profile)
        check(top_total > 0, f"{what}: sptrace top counts samples ({top_total})")
        check(ptotal == top_total, f"{what}: pprof total {ptotal} == sptrace top total {top_total}")
        # [truncated] is a root frame, not a method: top leaves it out.
        ptop.pop("[truncated]", None)
        diff = sorted(set(top.items()) ^ set(ptop.items()))
        check(not diff, f"{what}: pprof -top flat/cum == sptrace top self/total for {len(top)} methods"
              + (f"; differ: {diff[:6]}" if diff else ""))

        traces = pprof_traces(pprof, profile)
        per_thread = collections.Counter()
        missing = 0
        for labels, stack, count in traces:
            if "state" not in labels or "episode_id" not in labels or "thread" not in labels:
                missing += 1
            thread = labels.get("thread", "").replace(";", "_")
            per_thread[";".join([thread] + stack[::-1])] += count
        check(missing == 0, f"{what}: every sample has thread, state and episode_id labels ({missing} without)")
        collapsed = collapse_per_thread(sptrace, trace, filters)
        check(per_thread == collapsed,
              f"{what}: pprof -traces per thread == collapse --per-thread ({len(collapsed)} stacks)"
              + ("" if per_thread == collapsed else
                 f"; only pprof: {list((per_thread - collapsed).items())[:3]}, "
                 f"only collapse: {list((collapsed - per_thread).items())[:3]}"))

        # Tag focus on the busiest threads whose names need no regular-expression escaping.
        by_thread = collections.Counter()
        for stack, n in collapsed.items():
            by_thread[stack.split(";", 1)[0]] += n
        plain = [t for t, _ in by_thread.most_common() if re.fullmatch(r"[A-Za-z0-9 _-]+", t)][:3]
        check(len(plain) > 0, f"{what}: some thread to focus on")
        for t in plain:
            focused = pprof_traces(pprof, profile, [f"-tagfocus=thread=^{t}$"])
            got = sum(c for _, _, c in focused)
            others = {labels.get("thread") for labels, _, _ in focused} - {t}
            check(got == by_thread[t] and not others,
                  f"{what}: -tagfocus thread={t} selects its {by_thread[t]} samples (got {got}, others {others})")

        # Wall time: each sample weighs its pass interval, so a thread that is in every
        # pass (the VM's Reference Handler, in any state) weighs the trace's time span.
        if filters == ["--state", "all"]:
            span = float(re.search(r"^time span\s+([\d.]+) s", run([sptrace, "stats", trace]), re.M).group(1))
            wall = run([pprof, "-top", "-sample_index=wall", "-unit=ms", "-nodecount=100000000", "-nodefraction=0",
                        "-tagfocus=thread=^Reference Handler$", profile])
            # With every node shown, the nodes' flat values add up to the focused samples.
            m = re.search(r"Showing nodes accounting for ([\d.]+)ms", wall)
            got = float(m.group(1)) / 1000 if m else -1.0
            check(abs(got - span) <= 0.02 * span + 0.05,
                  f"{what}: wall time of Reference Handler {got:.3f} s ~ the trace's time span {span:.3f} s")


def main():
    pprof, sptrace, work, *traces = sys.argv[1:]
    os.makedirs(work, exist_ok=True)
    for t in traces:
        try:
            check_trace(pprof, sptrace, work, t)
        except Exception as e:  # a tool that failed is a failed check, with its output
            check(False, f"{t}: {e}")
    if len(traces) > 1:
        # Several traces as one profile: the counts add.
        try:
            merged = os.path.join(work, "merged.pb.gz")
            run([sptrace, "pprof", *traces, "-o", merged])
            _, total = pprof_top(pprof, merged)
            want = sum(sptrace_top(sptrace, t, [])[1] for t in traces)
            check(total == want, f"pprof of {len(traces)} traces at once: {total} samples == the sum {want}")
            # Each sample names its file; focusing on one gives that file's samples.
            for t in traces:
                focused = sum(c for _, _, c in pprof_traces(pprof, merged, [f"-tagfocus=file=^{re.escape(t)}$"]))
                own = sptrace_top(sptrace, t, [])[1]
                check(focused == own, f"pprof of {len(traces)} traces: -tagfocus file={os.path.basename(t)} "
                      f"selects its {own} samples (got {focused})")
        except Exception as e:
            check(False, f"merged traces: {e}")
    print(f"{len(failures)} check(s) failed" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
