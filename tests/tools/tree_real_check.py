#!/usr/bin/env python3
"""`sptrace tree` on real traces, held against `sptrace top`:
  - the call tree is whole: the top-level totals add up to the samples, and each call's total is its
    self plus its callees' totals;
  - the callers' tree (--inverted) starts from each running method with its self samples as top gives them;
  - --min-percent leaves out exactly the calls under the share;
  - one reading thread (--jobs 1) gives the same text as the default.

  tree_real_check.py SPTRACE TRACE...
Exit 0 passed, 1 failed."""
import re
import subprocess
import sys

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def run(cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    if r.returncode != 0:
        raise RuntimeError(f"exit {r.returncode}: {' '.join(cmd)}\n{r.stderr.decode(errors='replace')[-2000:]}")
    return r.stdout.decode("utf-8", errors="replace")


# "  total%   self%   samples  " then two spaces per level (or "[level] " past the deepest indent), then the name.
LINE = re.compile(r"^\s*([\d.]+)% +([\d.]+)% +(\d+)  ( *)(?:\[(\d+)\] )?(.*)$")


def tree(sptrace, trace, *args):
    out = run([sptrace, "tree", trace, *args])
    total = int(re.search(r"^(\d+) samples in", out, re.M).group(1))
    nodes = []  # (depth, total%, self%, samples, name)
    for line in out.split("\n\n", 1)[1].splitlines()[1:]:
        m = LINE.match(line)
        if not m:
            raise RuntimeError(f"not a tree line: {line!r}")
        depth = int(m.group(5)) - 1 if m.group(5) else len(m.group(4)) // 2
        nodes.append((depth, float(m.group(1)), float(m.group(2)), int(m.group(3)), m.group(6)))
    return total, nodes


def top_self(sptrace, trace):
    out = run([sptrace, "top", trace, "--limit", "100000000"])
    table = out.split("By total samples")[0]
    rows = {}
    for line in table.splitlines():
        m = re.match(r"^\s*(\d+)\s+[\d.]+%\s+\d+\s+[\d.]+%  (.*)$", line)
        if m:
            rows[m.group(2)] = int(m.group(1))
    return rows


def whole(nodes, total, what):
    """Each node's samples are its self plus its children's (self from the percentages, to 0.01%)."""
    check(sum(n[3] for n in nodes if n[0] == 0) == total, f"{what}: top-level calls add up to {total} samples")
    kids = [0] * len(nodes)
    open_nodes = []  # indices of the nodes above the current one
    for i, (depth, _, _, samples, _) in enumerate(nodes):
        del open_nodes[depth:]
        if open_nodes:
            kids[open_nodes[-1]] += samples
        open_nodes.append(i)
    bad = sum(1 for i, n in enumerate(nodes) if abs((n[3] - kids[i]) - n[2] / 100 * total) > 0.00006 * total + 0.5)
    check(bad == 0, f"{what}: each call's samples are its self plus its callees' ({len(nodes)} calls, {bad} not)")


def main():
    sptrace, *traces = sys.argv[1:]
    for trace in traces:
        name = trace.rsplit("/", 1)[-1]
        try:
            total, nodes = tree(sptrace, trace, "--min-percent", "0")
            check(total > 0 and len(nodes) > 0, f"{name}: a tree of {len(nodes)} calls over {total} samples")
            whole(nodes, total, f"{name} tree")
            itotal, inv = tree(sptrace, trace, "--inverted", "--min-percent", "0")
            whole(inv, itotal, f"{name} --inverted")
            roots = {n[4]: n[3] for n in inv if n[0] == 0 and n[4] != "[truncated]"}
            want = top_self(sptrace, trace)
            check(roots == want, f"{name} --inverted: each running method starts with top's self samples "
                  f"({len(want)} methods)" + ("" if roots == want else
                                              f"; differ {sorted(set(roots.items()) ^ set(want.items()))[:4]}"))
            check(run([sptrace, "tree", trace, "--inverted", "--min-percent", "0", "--jobs", "1"]) ==
                  run([sptrace, "tree", trace, "--inverted", "--min-percent", "0"]),
                  f"{name} --inverted: one reading thread gives the same text")
            _, pruned = tree(sptrace, trace, "--min-percent", "5")
            kept = [n for n in nodes if n[3] * 100 >= 5 * total]
            check([n[3] for n in pruned] == [n[3] for n in kept] and all(n[3] * 100 >= 5 * total for n in pruned),
                  f"{name} --min-percent 5: the {len(kept)} calls of at least 5% and no others")
        except Exception as e:
            check(False, f"{name}: {e}")
    print(f"{len(failures)} check(s) failed" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
