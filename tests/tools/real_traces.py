#!/usr/bin/env python3
"""Traces of real programs under the real agent, made once for the tests that read them:
the demo application, and javac compiling java.util from a JDK's own sources (a few
seconds; thousands of samples, hundreds of distinct deep stacks).

  real_traces.py OUTDIR JAVA AGENT TRACKER_JAR DEMO_JAR JDK_HOME...

writes OUTDIR/demo-samplingOutput.txt and OUTDIR/javac-samplingOutput.txt. javac is the one
of the first JDK_HOME that has lib/src.zip. Exit 0 made, 1 failed."""
import os
import shutil
import subprocess
import sys
import zipfile


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300, **kw)
    if r.returncode != 0:
        print(r.stdout[-3000:])
        print(f"FAIL: exit {r.returncode}: {' '.join(cmd)}")
        sys.exit(1)
    return r.stdout


def profiler_options(out_dir, name):
    # A ten-character trace name gives the trace file OUTDIR/<name>-samplingOutput.txt.
    return [f"-Dzor.profiler.outputTraceDirectory={out_dir}/{name}-",
            "-Dzor.profiler.outputNuboTrace=0123456789", "-Dzor.profiler.samplingRatio=2000"]


def main():
    out, java, agent, tracker, demo, *jdks = sys.argv[1:]
    os.makedirs(out, exist_ok=True)
    for name in ("demo", "javac"):
        p = os.path.join(out, f"{name}-samplingOutput.txt")
        if os.path.exists(p):
            os.remove(p)

    run([java, f"-agentpath:{agent}", *profiler_options(out, "demo"), "-cp", f"{demo}:{tracker}",
         "zor.demo.DemoApp", "2"])

    jdk = next((j for j in jdks if j and os.path.exists(os.path.join(j, "lib", "src.zip"))), None)
    if not jdk:
        print(f"FAIL: none of {jdks} has lib/src.zip for the javac trace")
        sys.exit(1)
    work = os.path.join(out, "javac-work")
    shutil.rmtree(work, ignore_errors=True)
    src = os.path.join(work, "src")
    with zipfile.ZipFile(os.path.join(jdk, "lib", "src.zip")) as z:
        names = [n for n in z.namelist() if n.startswith("java.base/java/util/") and n.endswith(".java")]
        z.extractall(src, names)
    with open(os.path.join(work, "files"), "w") as f:
        f.write("\n".join(names) + "\n")
    jopts = [f"-J-agentpath:{agent}", f"-J-Xbootclasspath/a:{tracker}"]
    jopts += ["-J" + o for o in profiler_options(out, "javac")]
    # Errors in the compiled sources do not matter: the compiler's work is what is profiled.
    subprocess.run([os.path.join(jdk, "bin", "javac"), "-J-Xmx1g", *jopts, "--patch-module", "java.base=java.base",
                    "-d", os.path.join(work, "classes"), "-XDignore.symbol.file", "-proc:none", "-nowarn",
                    "-Xlint:none", "-Xmaxerrs", "5", "@" + os.path.join(work, "files")],
                   cwd=src, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    shutil.rmtree(work, ignore_errors=True)
    for name in ("demo", "javac"):
        p = os.path.join(out, f"{name}-samplingOutput.txt")
        if not os.path.exists(p) or os.path.getsize(p) == 0:
            print(f"FAIL: no trace at {p}")
            sys.exit(1)
        print(f"{p}: {os.path.getsize(p)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
