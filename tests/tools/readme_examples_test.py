#!/usr/bin/env python3
"""Keeps the README's example sessions from going stale: every `$ build/bin/sptrace ...` command
shown in a fenced block is run on a fresh demo trace (made by scripts/run-demo, as scripts/demo
makes it), must exit 0, and its output must have the shape the README shows.

  readme_examples_test.py [--write] README REPO BUILD WORK

With --write it regenerates the examples instead: each command's shown output becomes the first
lines of its output now, as many as the README showed before a closing "...", or all of it.

Shape: numbers (with a unit after them: ns, us, ms, s) become '#', words holding '/' or '$' (paths,
class and method names) become '@', runs of blank space one space. The README's lines must then
match the output's lines one for one, in order; a line "..." stands for any number of lines. A
block whose shown output does not end with "..." must show the output to its end. Commands of
other programs (flamegraph.pl) are not run. Exit 0 passed, 1 failed."""
import os
import re
import subprocess
import sys

NUMBER = re.compile(r"-?\d+(?:\.\d+)?(?: (?:ns|us|ms|s)\b)?")
NAME = re.compile(r"\S*[/$]\S*")


def shape(line):
    s = NAME.sub("@", line.rstrip())
    s = NUMBER.sub("#", s)
    return re.sub(r"\s+", " ", s).strip()


def sessions(readme):
    """(line number, command, shown output lines) of each `$ ` command in a fenced block; line
    numbers count from 1."""
    out = []
    in_block = False
    current = None
    for n, line in enumerate(readme.splitlines(), 1):
        if line.startswith("```"):
            in_block = not in_block
            current = None
            continue
        if not in_block:
            continue
        if line.startswith("$ "):
            current = (n, line[2:].strip(), [])
            out.append(current)
        elif current is not None:
            current[2].append(line)
    return out


def matches(shown, actual):
    """Whether the output lines have the shape shown; returns (ok, why)."""
    want = [shape(l) for l in shown]
    got = [shape(l) for l in actual]
    i = j = 0
    while i < len(want):
        if want[i] == "...":
            i += 1
            if i == len(want):
                return True, ""
            while j < len(got) and got[j] != want[i]:
                j += 1
            if j == len(got):
                return False, f"no output line of the shape of {shown[i]!r}"
            continue
        if j >= len(got):
            return False, f"the output ends before {shown[i]!r}"
        if got[j] != want[i]:
            return False, f"output line {j + 1} {actual[j]!r} has not the shape of {shown[i]!r}"
        i += 1
        j += 1
    if j < len(got):
        return False, f"the output goes on after what is shown: {actual[j]!r} (end the example with ...)"
    return True, ""


def regenerate(readme, results):
    """The README with each command's shown output replaced by its output now."""
    lines = readme.splitlines()
    for n, shown, actual in sorted(results, reverse=True):
        if "..." in shown[:-1]:
            raise SystemExit(f"README:{n}: '...' inside an example; regenerate it by hand")
        keep = len(shown) - 1 if shown and shown[-1] == "..." else len(actual)
        new = actual[:keep] + (["..."] if keep < len(actual) else [])
        lines[n:n + len(shown)] = new
    return "\n".join(lines) + "\n"


def main():
    write = sys.argv[1:2] == ["--write"]
    if write:
        del sys.argv[1]
    readme_path, repo, build, work = sys.argv[1:]
    build = os.path.abspath(build)
    tree = os.path.join(work, "build")
    os.makedirs(os.path.join(tree, "demo"), exist_ok=True)
    for d in ("bin", "lib", "java"):
        link = os.path.join(tree, d)
        if os.path.islink(link):
            os.remove(link)
        os.symlink(os.path.join(build, d), link)
    demo = subprocess.run([os.path.join(repo, "scripts", "run-demo"), build, os.path.join(tree, "demo")],
                          capture_output=True, text=True, timeout=120)
    if demo.returncode != 0:
        print(f"FAIL: scripts/run-demo exit {demo.returncode}: {demo.stdout}{demo.stderr}")
        return 1
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    failures = []
    ran = 0
    results = []
    for n, cmd, shown in sessions(readme):
        if not cmd.startswith("build/bin/sptrace "):
            print(f"README:{n}: not run (another program): {cmd}")
            continue
        ran += 1
        r = subprocess.run(["bash", "-c", cmd], cwd=work, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            failures.append(f"README:{n}: {cmd}: exit {r.returncode}: {r.stderr[-500:]}")
            continue
        results.append((n, shown, r.stdout.splitlines()))
        if write:
            continue
        ok, why = matches(shown, r.stdout.splitlines())
        if not ok:
            failures.append(f"README:{n}: {cmd}: {why}\n--- output:\n{r.stdout[:3000]}")
        else:
            print(f"README:{n}: ok: {cmd}")
    if ran == 0:
        failures.append("README shows no sptrace command to check")
    if write and not failures:
        with open(readme_path, "w", encoding="utf-8") as f:
            f.write(regenerate(readme, results))
        print(f"{readme_path}: {len(results)} examples regenerated")
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
