"""Virtual threads at scale, cases of the hardening suite (JDK 21 and later; skipped before):

  vt_parking  100,000 virtual threads parking and waking each other, beside 2 CPU-bound ones
  vt_pinned   2 CPU-bound virtual threads pinned to their carriers by a native frame (libc's qsort
              calling back into Java, which also parks there)
  vt_churn    short virtual threads started and joined in batches, at least a million
  vt_exits    every exit path while virtual threads run

The first three run for SP_VT_SECONDS (120 s in the quick tier, 600 s in the long one) under
-Xcheck:jni and native memory tracking, on 4 carriers and the serial collector (G1's own tables
grow and shrink by megabytes a minute with its cycles), beside the same program run at the same
time without the agent (the anchor: the JVM's own memory drifts a little under these loads), and
check: no crash or JNI warning; a valid trace that the reader reads back byte for byte; resident
memory and the VM's committed memory flat after a warm-up (least-squares slope at most 1 MB per
minute above the anchor's; 4 MB for the resident memory in the quick tier); and, where virtual threads are CPU-bound, that a pass shows about one
stack of theirs per carrier they keep busy (at least 90% of one per carrier on average).
vt_exits checks each exit path as the exits case does: the exit status, a whole trace, and at most
150 ms more than the same exit without the agent.

The programs are hardening.VirtualScale in hardening-virtual-targets.jar, beside the targets jar.
"""
import os
import statistics
import subprocess
import time

# Carriers, and CPU-bound virtual threads in the cases that have them: half the carriers, so the
# other threads still run.
PARALLELISM = 4
SPINNERS = 2


def cases(h):
    """The cases, given the harden module (its Jvm, checks and figures)."""

    def setup(env):
        if env.jdk < 21:
            raise h.Skip(f"JDK {env.jdk} has no virtual threads")
        jar = os.path.join(os.path.dirname(env.targets), "hardening-virtual-targets.jar")
        if not os.path.exists(jar):
            raise h.Skip(f"virtual-thread programs not built: {jar}")
        env.classpath += os.pathsep + jar
        return float(os.environ.get("SP_VT_SECONDS", "600" if env.long else "120"))

    def jvm_opts(extra=()):
        return ["-Djdk.virtualThreadScheduler.parallelism=%d" % PARALLELISM,
                "--enable-native-access=ALL-UNNAMED"] + list(extra)

    def count_stacks(env, path, method, after_ns, before_ns):
        """Per complete pass sampled between after_ns and before_ns (the agent's clock is
        CLOCK_MONOTONIC, as is the harness's), the thread records whose stack holds a frame of
        method; read from sptrace cat as a stream."""
        p = subprocess.Popen([env.sptrace, "cat", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        per_pass, n, hit, want = [], None, False, method.encode()
        for line in p.stdout:
            k = line[:1]
            if k == b"#":
                n, hit = (0 if after_ns < int(line.split(b"\t")[5]) < before_ns else None), False
            elif k == b"@":
                hit = False
            elif k == b"%" and n is not None and not hit and line.split(b"\t")[1] == want:
                hit = True
                n += 1
            elif k == b"!" and n is not None:
                per_pass.append(n)
                n = None
        h.check(p.wait() == 0, f"sptrace cat exit {p.returncode}")
        return per_pass

    class Memory:
        """Resident memory and the VM's committed memory of one JVM, sampled after a warm-up."""

        def __init__(self, j):
            self.j, self.rss, self.nmt, self.resid = j, [], [], []

        def sample(self, env, t, with_nmt):
            try:
                r = h.rss_kb(self.j.pid)
            except OSError:
                return
            if r:
                self.rss.append((t, r))
            if with_nmt:
                total, _ = h.nmt(env, self.j.pid)
                if total and r:
                    self.nmt.append((t, total))
                    self.resid.append((t, r - total))

        def slopes(self):
            return {"rss_slope_kb_per_min": round(h.slope_per_min(self.rss), 1),
                    "nmt_committed_slope_kb_per_min": round(h.slope_per_min(self.nmt), 1),
                    "rss_outside_nmt_slope_kb_per_min": round(h.slope_per_min(self.resid), 1)}

    def run_measured(env, name, args, seconds, method=None):
        """Runs the program with the agent and, at the same time, without it (the anchor: the
        JVM's own memory drifts a little under these loads), and compares their memory slopes."""
        d = env.fresh_dir(name)
        # The serial collector on a fixed heap: G1's own tables grow and shrink by megabytes a minute
        # with the timing of its cycles, which would hide what the agent holds.
        opts = jvm_opts(["-XX:NativeMemoryTracking=summary", "-Xms512m", "-Xmx512m", "-XX:+AlwaysPreTouch",
                         "-XX:+UseSerialGC"])
        props = {"zor.profiler.samplingRatio": 5000, "zor.profiler.stackDepth": 128}
        j = h.Jvm(env, "hardening.VirtualScale", args, run_dir=d, timeout=seconds + 300, props=props, jvm_opts=opts)
        os.makedirs(d + "/none")
        base = h.Jvm(env, "hardening.VirtualScale", args, run_dir=d + "/none", agent=False, timeout=seconds + 300,
                     props=props, jvm_opts=opts)
        ready_ns = j.wait_line("^READY", timeout=120)[0]
        base.wait_line("^READY", timeout=120)
        warmup = min(30.0, seconds / 3)
        t0 = time.monotonic()
        mem = {True: Memory(j), False: Memory(base)}
        next_nmt = warmup
        while j.proc.poll() is None or base.proc.poll() is None:
            t = time.monotonic() - t0
            with_nmt = next_nmt <= t < seconds - 3
            if with_nmt:
                next_nmt = t + 10
            if t >= warmup:
                for m in mem.values():
                    m.sample(env, t, with_nmt)
            time.sleep(2)
        j.finish().expect(0)
        base.finish().expect(0)
        n_chunks, data_len, text_len = h.stream_verify(env, j.trace_path)
        fig = {"case": name, "seconds": seconds, "chunks": n_chunks, "trace_bytes": data_len,
               "rss_kb_end": mem[True].rss[-1][1] if mem[True].rss else None, **mem[True].slopes(),
               "no_agent": mem[False].slopes()}
        if method is not None:
            # From a second after the program said its load runs until it says it stops.
            stopping_ns = next(t for t, line in j.lines["out"] if line == "STOPPING")
            per_pass = count_stacks(env, j.trace_path, method, ready_ns + 1000000000, stopping_ns)
            fig["passes"] = len(per_pass)
            fig["stacks_per_pass"] = round(statistics.mean(per_pass), 2) if per_pass else None
        for line in j.out_text().splitlines():
            if line.startswith(("COUNT ", "CREATED ")):
                fig[line.split()[0].lower()] = int(line.split()[1])
        h.figures(env, fig)
        a, b = mem[True], mem[False]
        h.check(len(a.rss) >= 5 and len(a.nmt) >= 3 and len(b.nmt) >= 3,
                f"too few memory samples after warm-up: {len(a.rss)} resident, {len(a.nmt)} from jcmd")
        # Resident memory as a whole: the VM's categories shrink and grow under these loads while
        # the pages stay resident, so the part outside them is only a figure here. In two minutes
        # the C heap's arenas are still settling (the VM's own allocations for the pass's stack
        # calls come and go), which moved the resident slope by up to ~1.3 MB/min over the anchor's
        # with the committed memory flat; the quick tier allows 4 MB/min there (a leak of one
        # stack array a pass is tens of MB a minute), the long tier 1 MB/min on both.
        rss_margin = 1024 if env.long else 4096
        for key, what, margin in (("rss_slope_kb_per_min", "resident memory", rss_margin),
                                  ("nmt_committed_slope_kb_per_min", "the VM's committed memory", 1024)):
            h.check(fig[key] <= max(0.0, fig["no_agent"][key]) + margin,
                    f"{what} grows by {fig[key]} KB/min, {fig['no_agent'][key]} without the agent")
        if method is not None:
            h.check(fig["passes"] >= 100, f"only {fig['passes']} passes")
            h.check(fig["stacks_per_pass"] >= 0.9 * SPINNERS,
                    f"{fig['stacks_per_pass']} stacks of {method} per pass, with {SPINNERS} carriers busy with it")
        os.unlink(j.trace_path)
        return fig

    def case_vt_parking(env):
        seconds = setup(env)
        run_measured(env, "vt_parking", ["parking", 100000, SPINNERS, seconds], seconds, method="vtSpin")

    def case_vt_pinned(env):
        seconds = setup(env)
        run_measured(env, "vt_pinned", ["pinned", SPINNERS, seconds], seconds, method="vtPinnedCompare")

    def case_vt_churn(env):
        seconds = setup(env)
        fig = run_measured(env, "vt_churn", ["churn", seconds, 1000000], seconds)
        h.check(fig.get("created", 0) >= 1000000, f"only {fig.get('created')} virtual threads ran")

    exits = [m for m in h.EXITS if m[0] != "exit-in-pass"]

    def exit_once(env, d, mode, arg, rc, sig, agent):
        os.makedirs(d, exist_ok=True)
        for f in os.listdir(d):
            os.unlink(os.path.join(d, f))
        j = h.Jvm(env, "hardening.VirtualScale", ["exit", arg], run_dir=d, agent=agent, timeout=60,
                  props={"zor.profiler.samplingRatio": 200, "zor.profiler.stackDepth": 64}, jvm_opts=jvm_opts())
        if sig is None:
            t0 = int(j.wait_line("^EXIT_AT ")[1].split()[1])
        else:
            j.wait_line("^READY")
            time.sleep(0.3)
            t0 = j.send(sig)
        j.finish()
        j.expect(rc, allowed_err=h.UNCAUGHT_ERR if mode == "uncaught" else (), done=False)
        if agent:
            h.full_check(env, j.trace_path, 64)
        else:
            h.check(not os.path.exists(j.trace_path), "a trace without the agent")
        return (j.t_end - t0) / 1e6

    def case_vt_exits(env):
        setup(env)
        runs = 10 if env.long else 2
        base = env.fresh_dir("vt_exits")
        figs = {}
        for mode, arg, rc, sig in exits:
            times = {True: [], False: []}

            def measure(n):
                for _ in range(n):
                    for agent in (True, False):  # interleaved: both sides see the same load
                        times[agent].append(exit_once(env, f"{base}/{mode}", mode, arg, rc, sig, agent))

            measure(runs)
            extra = statistics.median(times[True]) - statistics.median(times[False])
            if not env.long and extra > 150:
                measure(4)  # a slow exit on a loaded machine; a thread holding the exit up shows in every run
                extra = statistics.median(times[True]) - statistics.median(times[False])
            figs[mode] = {"median_ms_agent": round(statistics.median(times[True]), 1),
                          "median_ms_none": round(statistics.median(times[False]), 1), "extra_ms": round(extra, 1)}
        h.figures(env, {"case": "vt_exits", "runs_per_mode_and_side": runs, "modes": figs})
        worst = max(f["extra_ms"] for f in figs.values())
        h.check(worst <= 150, f"an exit path takes {worst:.0f} ms longer with the agent: {figs}")

    return {"vt_parking": case_vt_parking, "vt_pinned": case_vt_pinned, "vt_churn": case_vt_churn,
            "vt_exits": case_vt_exits}
