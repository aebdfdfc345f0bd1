#!/usr/bin/env python3
"""Cost of sampling virtual threads, beside its anchors, in one run (JDK 21 and later).

Part 1, application throughput: 64 pairs of virtual threads hand a turn to each other by
park/unpark on 8 carriers (taskset to --cpus, jdk.virtualThreadScheduler.parallelism=8), in
handoffs per second, under:
  none       no agent
  bare       an agent that only calls GetEnv
  mount      the VM's mount/unmount extension events with empty callbacks (probe)
  startend   VirtualThreadStart/End events with empty callbacks (probe)
  platform   the agent with its virtual-thread hooks emptied ("today's agent")
  agent      the agent, sampling virtual threads
Configurations run interleaved, one of each per round, in a rotated order. Printed: the median
rate, its interquartile range, and the median over rounds of the ratio to none and to platform
of the same round.

Part 2, the agent's pass: back-to-back passes (samplingRatio 1) with 8 CPU-bound platform
threads and no virtual thread, with 1 parked virtual thread and 8 CPU-bound ones, and with
100,000 parked virtual threads and 8 CPU-bound ones;
for the platform-only agent and for the agent. Printed: the median time from one sample record
to the next (the whole pass, its stack calls included) and the median time from the sample
record to the end record (the writing). Beside them, the JNI listing of the JDK's thread
containers (probe): its median time per listing of all threads.

Usage: vthread_bench.py [--build DIR] [--jdk DIR] [--rounds N] [--cpus LIST] [--warmup S]
                        [--measure S] [--pass-seconds S]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    p.add_argument("--jdk", default="/usr/lib/jvm/temurin-25-jdk-amd64")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--cpus", default="2-9")
    p.add_argument("--warmup", type=float, default=2)
    p.add_argument("--measure", type=float, default=4)
    p.add_argument("--pass-seconds", type=float, default=6)
    return p.parse_args()


def quartiles(v):
    v = sorted(v)
    if len(v) < 2:
        return v[0], v[0], v[0]
    q = statistics.quantiles(v, n=4, method="inclusive")
    return q[0], statistics.median(v), q[2]


class Bench:
    def __init__(self, a):
        self.a = a
        b = os.path.abspath(a.build)
        self.agent = os.path.join(b, "lib", "libsamplingprofiler.so")
        self.platform = os.path.join(b, "lib", "libsp_agent_platform_only.so")
        self.probe = os.path.join(b, "lib", "libsp_vt_probe.so")
        self.sptrace = os.path.join(b, "bin", "sptrace")
        self.cp = os.path.join(b, "bench", "agent", "agent-bench-virtual.jar") + ":" + os.path.join(
            b, "java", "samplingprofiler-java.jar")
        for f in (self.agent, self.platform, self.probe, self.sptrace):
            if not os.path.exists(f):
                sys.exit("missing %s: build the tree first" % f)
        self.work = tempfile.mkdtemp(prefix="vthread-bench-")

    def agent_args(self, name, lib, ratio):
        if lib is None:
            return []
        if lib == "probe":
            return ["-agentpath:%s=%s" % (self.probe, name)]
        return ["-agentpath:" + lib, "-Dzor.profiler.samplingRatio=%d" % ratio,
                "-Dzor.profiler.outputTraceDirectory=%s/" % self.work, "-Dzor.profiler.outputNuboTrace=0123456789"]

    def java(self, extra, args):
        cmd = ["taskset", "-c", self.a.cpus, os.path.join(self.a.jdk, "bin", "java"),
               "-Djdk.virtualThreadScheduler.parallelism=8", "-Xss512k"] + extra + ["-cp", self.cp,
                                                                                 "zor.bench.VirtualLoad"] + args
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=600, cwd=self.work)
        if r.returncode != 0:
            sys.exit("failed: %s\n%s%s" % (" ".join(cmd), r.stdout, r.stderr))
        values = {}
        for line in r.stdout.splitlines():
            k, _, v = line.partition(" ")
            values[k] = v
        return values

    def trace_times(self):
        path = os.path.join(self.work, "samplingOutput.txt")
        text = subprocess.run([self.sptrace, "cat", path], capture_output=True, text=True, check=True).stdout
        starts, writes, threads = [], [], []
        last = None
        for line in text.splitlines():
            if line.startswith("#\t"):
                f = line.split("\t")
                last = int(f[5])
                starts.append(last)
                threads.append(int(f[1]))
            elif line.startswith("!\t") and last is not None:
                writes.append(int(line[2:]) - last)
        os.remove(path)
        periods = [b - a for a, b in zip(starts, starts[1:])]
        return statistics.median(periods) / 1000, statistics.median(writes) / 1000, statistics.median(threads)

    def throughput(self):
        configs = [("none", None), ("bare", "probe"), ("mount", "probe"), ("startend", "probe"),
                   ("platform", self.platform), ("agent", self.agent)]
        rates = {n: [] for n, _ in configs}
        for r in range(self.a.rounds):
            order = configs[r % len(configs):] + configs[:r % len(configs)]
            for name, lib in order:
                v = self.java(self.agent_args(name, lib, 20000),
                              ["handoff", "64", str(self.a.warmup), str(self.a.measure)])
                rates[name].append(float(v["handoffs-per-s"]))
        print("Part 1: handoffs/s, 64 pairs of virtual threads on 8 carriers, cpus %s, %d rounds" %
              (self.a.cpus, self.a.rounds))
        print("%-10s %12s %22s %14s %14s" % ("agent", "median", "interquartile", "/ none", "/ platform"))
        for name, _ in configs:
            q1, m, q3 = quartiles(rates[name])
            vs_none = statistics.median(x / y for x, y in zip(rates[name], rates["none"]))
            vs_plat = statistics.median(x / y for x, y in zip(rates[name], rates["platform"]))
            print("%-10s %11.2fM %10.2fM - %6.2fM %14.3f %14.3f" % (name, m / 1e6, q1 / 1e6, q3 / 1e6, vs_none,
                                                                  vs_plat))

    def passes(self):
        print("\nPart 2: the pass, samplingRatio 1 (passes back to back), %.0f s per run" % self.a.pass_seconds)
        print("%-40s %12s %12s %10s" % ("run", "pass us", "writing us", "threads"))
        s = str(self.a.pass_seconds)
        rows = {}
        for label, args in (("no virtual threads, 8 spinning", ["parked", "0", "8", s]),
                            ("1 parked + 8 spinning virtual", ["parked", "1", "8", s]),
                            ("100,000 parked + 8 spinning", ["parked", "100000", "8", s])):
            for name, lib in (("platform", self.platform), ("agent", self.agent)):
                self.java(self.agent_args(name, lib, 1), args)
                period, write, threads = self.trace_times()
                rows[(label, name)] = period
                print("%-40s %12.1f %12.1f %10d" % (name + ", " + label, period, write, threads))
        big = rows[("100,000 parked + 8 spinning", "agent")]
        print("agent: pass with 100,000 virtual threads (8 mounted) / with none (8 platform spinning) = %.2f" %
              (big / rows[("no virtual threads, 8 spinning", "agent")]))
        print("agent: pass with 100,000 virtual threads (8 mounted) / with 1 (8 mounted) = %.2f" %
              (big / rows[("1 parked + 8 spinning virtual", "agent")]))
        v = self.java(["-agentpath:%s=containers" % self.probe], ["parked", "100000", "8", s])
        print("thread containers through JNI (probe): %s listings, median %s us for %s threads" %
              (v.get("probe-listings"), v.get("probe-listing-median-us"), v.get("probe-listed-threads")))


def main():
    b = Bench(parse_args())
    b.throughput()
    b.passes()


if __name__ == "__main__":
    main()
