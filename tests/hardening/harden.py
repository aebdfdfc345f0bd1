#!/usr/bin/env python3
"""Hardening suite of libsamplingprofiler: scale, churn, class unloading, hostile names, file
faults, kills, every exit path and a soak, each run in a real JVM with the agent loaded.

Every JVM run has a hard timeout (a hang fails the case), is looked at for crashes (exit status,
hs_err_pid*.log files), JNI warnings of -Xcheck:jni and unexpected standard-error lines, and its
trace file is decoded twice: by this script, with the library's own exported block decoder through
ctypes, and by the reader (sptrace check, cat, collapse), and both results must agree.

Usage: harden.py --case NAME --tier quick|long --java-home DIR --agent SO --sptrace BIN
                 --classpath JARS --targets JAR --work DIR --limits TRACE_LIMITS_PY
Exit status: 0 passed, 1 failed, 77 skipped (what is missing is said on standard output).
"""

import argparse
import ctypes
import hashlib
import json
import os
import random
import re
import runpy
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import threading
import time
import zipfile

SKIP = 77
# The trace limits, read by main() from the file that CMake generates from common/trace_limits.h:
MAX_CHUNK = None                # largest block the agent's block buffer holds
MAX_TEXT = None                 # capacity of the trace buffer
FLUSH_THRESHOLD = None          # a pass leaving more than this in the buffer flushes it
MAX_RECORD = None               # a record with its line feed fits the line buffer
STATE_SIZE = None               # the block decoder's state
HEADERS = (b"$\t#\tnumberOfThreads\tthreadID\tthreadName\tcurrentEpisode\tcurrentTime\n"
           b"$\t@\tthreadStackSize\tthreadStateInHex\tthreadStateInDec\tthreadName\tthreadID\n"
           b"$\t%\tmethodName\tdeclaringClassName\n")
TEN = "0123456789"              # a ten-byte outputNuboTrace: the file is DIR/samplingOutput.txt


class Failure(Exception):
    pass


class Skip(Exception):
    pass


class Hang(Failure):
    pass


class Crash(Failure):
    pass


class Lost(Failure):
    """The trace misses or garbles what the agent should have written."""


def check(cond, msg):
    if not cond:
        raise Failure(msg)


def log(msg):
    print(msg, flush=True)


def figures(env, fig):
    """One line of measurements per case, as JSON, for the report of a run."""
    rest = {k: v for k, v in fig.items() if k != "case"}
    log("FIGURES " + json.dumps({"case": fig["case"], "jdk": env.jdk, **rest}))


# ----------------------------------------------------------------------------------------------
# Environment


class Env:
    def __init__(self, a):
        self.java_home = a.java_home
        self.java = os.path.join(a.java_home, "bin", "java")
        self.jcmd = os.path.join(a.java_home, "bin", "jcmd")
        self.javap = os.path.join(a.java_home, "bin", "javap")
        self.agent = a.agent
        self.sptrace = a.sptrace
        self.classpath = a.classpath + os.pathsep + a.targets
        self.targets = a.targets
        self.work = a.work
        self.tier = a.tier
        self.long = a.tier == "long"
        for p, what in ((self.java, "java"), (self.agent, "agent library"), (self.sptrace, "sptrace"),
                        (a.targets, "target programs jar")):
            if not os.path.exists(p):
                raise Skip(f"{what} not found: {p}")
        self.codec = Codec(self.agent)
        self._methods = None
        out = subprocess.run([self.java, "-version"], capture_output=True, text=True).stderr
        m = re.search(r'version "(\d+)', out)
        self.jdk = int(m.group(1)) if m else 0

    def fresh_dir(self, name):
        d = os.path.join(self.work, name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        return d

    def declared_methods(self):
        """Method names declared by each class of the target jar, as javap lists them."""
        if self._methods is None:
            with zipfile.ZipFile(self.targets) as z:
                classes = [n[:-6].replace("/", ".") for n in z.namelist() if n.endswith(".class")]
            out = subprocess.run([self.javap, "-p", "-cp", self.targets] + classes,
                                 capture_output=True, text=True, check=True).stdout
            methods = {}
            current = None
            for line in out.splitlines():
                m = re.match(r"^(?:[\w.]+ )*(?:class|interface|enum|record) ([\w.$]+)", line)
                if m:
                    current = methods.setdefault(m.group(1).replace(".", "/"), {"<init>", "<clinit>"})
                    continue
                m = re.search(r"([\w$]+)\(", line)
                if current is not None and m and line.startswith("  "):
                    current.add(m.group(1))
            self._methods = methods
        return self._methods


class Codec:
    """The library's own exported block decoder, loaded from the agent library through ctypes."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        for name in ("lzb_decompress",):
            getattr(self.lib, name).restype = ctypes.c_size_t
        self.lib.lzb_decompress.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        for name in ("lzb_size_header", "lzb_size_compressed", "lzb_size_decompressed"):
            f = getattr(self.lib, name)
            f.restype = ctypes.c_size_t
            f.argtypes = [ctypes.c_void_p]
        self.state = ctypes.create_string_buffer(STATE_SIZE)

    def decode(self, block):
        check(len(block) >= 3, "block shorter than a short header")
        src = ctypes.create_string_buffer(block, len(block))
        hdr = self.lib.lzb_size_header(src)
        check(len(block) >= hdr, "block shorter than its header")
        check(self.lib.lzb_size_compressed(src) == len(block),
              f"block header length {self.lib.lzb_size_compressed(src)} != chunk length {len(block)}")
        n = self.lib.lzb_size_decompressed(src)
        check(0 < n <= MAX_TEXT, f"block of {n} decompressed bytes")
        out = ctypes.create_string_buffer(n)
        got = self.lib.lzb_decompress(src, out, self.state)
        check(got == n, f"block does not decode ({got} of {n} bytes)")
        return out.raw[:n]


# ----------------------------------------------------------------------------------------------
# Trace files


class Chunks:
    """The container of a trace file: whole chunks and what follows the last whole one."""

    def __init__(self, data):
        self.spans = []          # (offset, length N)
        off = 0
        while off + 4 <= len(data):
            n = struct.unpack_from(">I", data, off)[0]
            if n > MAX_CHUNK or off + 4 + n > len(data):
                break
            self.spans.append((off, n))
            off += 4 + n
        self.whole_end = off
        self.tail = len(data) - off


def text_sizes(path):
    """Decompressed size of each whole chunk, read from the block headers alone."""
    data, c = read_chunks(path)
    out = []
    for off, n in c.spans:
        if n >= 9 and data[off + 4] & 2:
            out.append(struct.unpack_from("<I", data, off + 9)[0])
        elif n >= 3:
            out.append(data[off + 6])
    return out


def read_chunks(path):
    with open(path, "rb") as f:
        data = f.read()
    return data, Chunks(data)


class Trace:
    """A decoded trace: the text of each chunk and the passes found in the joined text."""

    def __init__(self, env, path, allow_tail=False):
        self.path = path
        self.data, c = read_chunks(path)
        self.chunks = c
        check(allow_tail or c.tail == 0,
              f"{c.tail} bytes after the last whole chunk at offset {c.whole_end}")
        self.texts = []
        for off, n in c.spans:
            self.texts.append(env.codec.decode(self.data[off + 4: off + 4 + n]) if n else b"")
        self.text = b"".join(self.texts)


def check_chunk(i, t, n_chunks, final_present=True):
    """One chunk's text: no record split between chunks, size within the buffer, headers only at
    the start, and only a pass larger than the whole buffer may end a sampling-thread chunk
    without its end record."""
    if i == 0:
        check(t.startswith(HEADERS) or (t == b"" and n_chunks == 1),
              "first chunk does not start with the three header records")
    check(len(t) <= MAX_TEXT, f"chunk {i} holds {len(t)} bytes of text")
    check(t == b"" or t.endswith(b"\n"), f"chunk {i} ends inside a record")
    if i > 0:
        check(not t.startswith(b"$"), f"chunk {i} repeats header records")
    last = n_chunks - 1 if final_present else n_chunks
    if i < last and t:
        final_line = t[t.rfind(b"\n", 0, len(t) - 1) + 1:]
        if not final_line.startswith(b"!\t"):
            check(len(t) > MAX_TEXT - 1000 and b"\n!\t" not in t,
                  f"chunk {i} ({len(t)} bytes) ends with {final_line[:40]!r}, not an end record, "
                  f"though it is not one pass larger than the buffer")


def chunk_invariants(trace, final_present=True):
    check(trace.texts, "trace file holds no chunk")
    for i, t in enumerate(trace.texts):
        check_chunk(i, t, len(trace.texts), final_present)


def stream_verify(env, path):
    """For traces too large to hold: decodes chunk by chunk, checks each, and compares a digest of
    the text with a digest of what sptrace cat writes. Memory stays at about one chunk."""
    spans = []
    with open(path, "rb") as f:
        data_len = os.fstat(f.fileno()).st_size
        off = 0
        while off + 4 <= data_len:
            f.seek(off)
            n = struct.unpack(">I", f.read(4))[0]
            check(n <= MAX_CHUNK and off + 4 + n <= data_len, f"broken chunk at offset {off}")
            spans.append((off, n))
            off += 4 + n
        check(off == data_len, f"{data_len - off} bytes after the last whole chunk")
        check(spans, "trace file holds no chunk")
        digest = hashlib.sha256()
        text_bytes = 0
        for i, (off, n) in enumerate(spans):
            f.seek(off + 4)
            t = env.codec.decode(f.read(n)) if n else b""
            check_chunk(i, t, len(spans))
            digest.update(t)
            text_bytes += len(t)
    c = sptrace(env, "check", path, timeout=1800)
    check(c.returncode == 0, f"sptrace check exit {c.returncode}: "
          f"{(c.stdout + c.stderr).decode(errors='replace')[-1500:]}")
    p = subprocess.Popen([env.sptrace, "cat", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    cat = hashlib.sha256()
    cat_bytes = 0
    for piece in iter(lambda: p.stdout.read(1 << 20), b""):
        cat.update(piece)
        cat_bytes += len(piece)
    check(p.wait() == 0, f"sptrace cat exit {p.returncode}")
    check(cat.digest() == digest.digest(), f"sptrace cat gives {cat_bytes} bytes that differ from "
          f"the {text_bytes} bytes the chunks decode to")
    return len(spans), data_len, text_bytes


class Thread_:
    __slots__ = ("size", "state", "name", "tid", "frames", "nframes", "flag")


class Pass:
    __slots__ = ("n", "tid", "tname", "ts", "end", "threads")


def normal_class(sig):
    """Class name of a frame's signature, with the address suffix of hidden classes removed."""
    name = sig[1:-1] if sig.startswith("L") and sig.endswith(";") else sig
    return re.sub(r"[./]0x[0-9a-fA-F]+$", "", name)


UNIQUE = re.compile(r"^(payload|hidden|stable|lambdaBody|lambdaSupplied|lambdaMapped|scale|deep"
                    r"|plain|churn|names|after|exit|soak)")


class FrameChecker:
    """Knows what the target programs run: a frame of one of their classes names a method that
    class declares, and a method name that only they use appears only with its own classes."""

    def __init__(self, env):
        self.declared = env.declared_methods()
        self.owners = {}
        for cls, names in self.declared.items():
            for n in names:
                if UNIQUE.match(n):
                    self.owners.setdefault(n, set()).add(cls)
        self.seen = {}
        self.bad = []

    def frame(self, method, sig):
        try:
            m = method.decode()
            s = sig.decode()
        except UnicodeDecodeError:
            return
        cls = normal_class(s)
        self.seen[cls] = self.seen.get(cls, 0) + 1
        if cls in self.declared and m not in self.declared[cls]:
            self.bad.append(f"{m} in {s}: {cls} declares no such method")
        elif m in self.owners and cls not in self.owners[m]:
            self.bad.append(f"{m} in {s}: only {sorted(self.owners[m])} declare it")
        elif "$$Lambda" in cls and cls.startswith("hardening/") and m in self.owners:
            self.bad.append(f"{m} in lambda proxy {s}")

    def verify(self):
        check(not self.bad, f"{len(self.bad)} frame records name a wrong method, first: {self.bad[:5]}")


def parse_passes(text, stack_depth, keep=lambda name: True, frames=None, allow_cut_end=True):
    """Parses the record grammar of a trace without names that hold tabs or line feeds; keeps
    frames only for threads whose name keep() accepts (the rest are counted)."""
    check(text.startswith(HEADERS), "trace does not start with the three header records")
    check(text.endswith(b"\n"), "trace text does not end with a line feed")
    lines = text[len(HEADERS):-1].split(b"\n") if len(text) > len(HEADERS) else []
    passes = []
    i = 0
    n_lines = len(lines)
    prev_ts = None
    limit = max(0, stack_depth)

    def bad(msg):
        raise Failure(f"record {i + 4} of the trace: {msg}: {lines[i][:120]!r}")

    while i < n_lines:
        f = lines[i].split(b"\t")
        if f[0] != b"#" or len(f) != 6:
            bad("expected a sample record")
        p = Pass()
        p.n, p.tid, p.tname, p.ts = int(f[1]), int(f[2]), f[3], int(f[5])
        if f[4] != b"0":
            bad("currentEpisode is not 0")
        if prev_ts is not None and p.ts < prev_ts:
            bad("sample timestamps go backwards")
        prev_ts = p.ts
        p.end = None
        p.threads = []
        i += 1
        cut = False
        for _ in range(p.n):
            if i >= n_lines:
                cut = True
                break
            t = lines[i].split(b"\t")
            if t[0] != b"@" or len(t) != 6:
                bad("expected a thread record")
            th = Thread_()
            th.size, th.name, th.tid = int(t[1]), t[4], int(t[5])
            hexs = t[2]
            if not hexs.endswith(b"h") or int(hexs[:-1], 16) != int(t[3]) & 0xFFFFFFFF:
                bad("hexadecimal and decimal states disagree")
            th.state = int(t[3])
            want = keep(th.name)
            th.frames = [] if want else None
            th.nframes = 0
            i += 1
            while i < n_lines and lines[i][:2] == b"%\t":
                fr = lines[i].split(b"\t")
                if len(fr) != 3:
                    bad("frame record without two columns")
                if frames is not None:
                    frames.frame(fr[1], fr[2])
                if want:
                    th.frames.append((fr[1], fr[2]))
                th.nframes += 1
                i += 1
            if th.nframes > limit or th.nframes > th.size:
                bad(f"{th.nframes} frame records for a stack of {th.size} with stackDepth {stack_depth}")
            if i >= n_lines:
                cut = True
                p.threads.append(th)
                break
            if lines[i] == b"&\ttrue":
                th.flag = True
            elif lines[i] == b"&\tfalse":
                th.flag = False
            else:
                bad("expected a flag record")
            p.threads.append(th)
            i += 1
        if not cut:
            if i >= n_lines:
                cut = True
            else:
                e = lines[i].split(b"\t")
                if e[0] != b"!" or len(e) != 2:
                    bad("expected an end record")
                p.end = int(e[1])
                if p.end < p.ts:
                    bad("end record earlier than its sample record")
                i += 1
        if cut:
            if not allow_cut_end:
                raise Failure("the trace ends inside a pass")
            break
        passes.append(p)
    return passes


# ----------------------------------------------------------------------------------------------
# JVM runs


JNI_NOISE = re.compile(r"WARNING|FATAL ERROR|JNI|Xcheck|hs_err|SIGSEGV|SIGBUS|A fatal error")


class Jvm:
    """One JVM, started with the agent (or without it), with a hard timeout."""

    def __init__(self, env, main, args, *, run_dir, agent=True, props=None, jvm_opts=(), timeout=60,
                 stdin=False, trace_dir=None, prefix=(), check_jni=True):
        self.env = env
        self.run_dir = run_dir
        self.trace_dir = trace_dir if trace_dir is not None else run_dir + "/"
        p = {"zor.profiler.stackDepth": "128", "zor.profiler.samplingRatio": "1000",
             "zor.profiler.outputTraceDirectory": self.trace_dir,
             "zor.profiler.outputNuboTrace": TEN}
        p.update(props or {})
        self.props = p
        # prefix: a command the JVM runs under (taskset); check_jni off only where JNI checking
        # would change what is measured.
        cmd = list(prefix) + [env.java] + (["-Xcheck:jni"] if check_jni else [])
        if agent:
            cmd.append("-agentpath:" + env.agent)
        cmd += ["-cp", env.classpath] + [f"-D{k}={v}" for k, v in p.items()] + list(jvm_opts)
        cmd += [main] + [str(a) for a in args]
        self.cmd = cmd
        self.lines = {"out": [], "err": []}
        self.cond = threading.Condition()
        self.timed_out = False
        self.t_start = time.monotonic_ns()
        self.proc = subprocess.Popen(cmd, cwd=run_dir, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, "out"), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, "err"), daemon=True)]
        for r in self.readers:
            r.start()
        self.watchdog = threading.Timer(timeout, self._hang)
        self.watchdog.daemon = True
        self.watchdog.start()
        self.rc = None
        self.t_end = None

    @property
    def trace_path(self):
        return self.trace_dir + "samplingOutput.txt"

    def _read(self, stream, key):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cond:
                self.lines[key].append((time.monotonic_ns(), line))
                self.cond.notify_all()
        stream.close()

    def _hang(self):
        self.timed_out = True
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def wait_line(self, pattern, timeout=60, key="out"):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, line in self.lines[key]:
                    if rx.search(line):
                        return t, line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise Failure(f"no line matching {pattern!r} on std{key} within {timeout}s; "
                                  f"stderr: {self.err_text()[-2000:]}")
                self.cond.wait(min(left, 0.2))

    def send(self, sig):
        os.kill(self.pid, sig)
        return time.monotonic_ns()

    def write(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def finish(self):
        self.rc = self.proc.wait()          # a blocking waitpid: the exit time is the reaping time
        self.t_end = time.monotonic_ns()
        self.watchdog.cancel()
        for r in self.readers:
            r.join(10)
        if self.proc.stdin:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        if self.timed_out:
            raise Hang(f"JVM hung: killed after its timeout; cmd: {' '.join(self.cmd)}")
        hs = [os.path.join(self.run_dir, f) for f in os.listdir(self.run_dir) if f.startswith("hs_err_pid")]
        hs += [p for p in (f"/tmp/hs_err_pid{self.pid}.log",) if os.path.exists(p)]
        if hs:
            raise Crash(f"JVM crashed: {hs}; stderr: {self.err_text()[-2000:]}")
        return self

    def out_text(self):
        return "\n".join(l for _, l in self.lines["out"])

    def err_text(self):
        return "\n".join(l for _, l in self.lines["err"])

    def expect(self, rc, allowed_err=(), done=True, tolerated=()):
        """Exit status as given, no JNI warning or crash report anywhere, no other stderr line.
        tolerated: patterns of lines on either stream that are not the agent's (another agent's
        warnings, seen in the same run without this agent)."""
        if self.rc != rc and (self.rc < 0 or self.rc in (134, 139)):
            raise Crash(f"JVM died with status {self.rc}; stderr: {self.err_text()[-3000:]}")
        check(self.rc == rc, f"exit status {self.rc}, expected {rc}; stderr: {self.err_text()[-3000:]}")
        for key in ("out", "err"):
            for _, line in self.lines[key]:
                if any(re.search(t, line) for t in tolerated):
                    continue
                allowed = key == "err" and any(re.search(a, line) for a in allowed_err)
                if not allowed and (key == "err" or JNI_NOISE.search(line)):
                    raise Failure(f"unexpected std{key} line: {line[:300]!r}")
        if done:
            check(re.search(r"^DONE", self.out_text(), re.M), "program did not finish its work")
        return self

    def error_lines(self):
        return [l for _, l in self.lines["err"] if l.startswith("ERROR: ")]


def sptrace(env, *args, timeout=300):
    p = subprocess.run([env.sptrace] + [str(a) for a in args], capture_output=True, timeout=timeout)
    check(p.returncode >= 0, f"sptrace {args[0]} died of signal {-p.returncode}")
    return p


def reader_agrees(env, trace, *, check_rc=0):
    """sptrace check gives the expected verdict and sptrace cat gives exactly the decoded text."""
    c = sptrace(env, "check", trace.path)
    check(c.returncode == check_rc, f"sptrace check exit {c.returncode}, expected {check_rc}: "
          f"{(c.stdout + c.stderr).decode(errors='replace')[-1500:]}")
    cat = sptrace(env, "cat", trace.path)
    # A cut chunk leaves a partial result (3) when whole chunks stand before it, nothing (2) when not.
    want_rc = 0 if not trace.chunks.tail else 3 if trace.chunks.spans else 2
    check(cat.returncode == want_rc, f"sptrace cat exit {cat.returncode}, expected {want_rc}: "
          f"{cat.stderr.decode(errors='replace')[-500:]}")
    check(cat.stdout == trace.text, f"sptrace cat gives {len(cat.stdout)} bytes, the chunks decode "
          f"to {len(trace.text)}")
    return c


def collapse(env, path, *args):
    p = sptrace(env, "collapse", path, *args)
    check(p.returncode in (0, 1), f"sptrace collapse exit {p.returncode}: {p.stderr.decode(errors='replace')[-500:]}")
    rows = []
    for line in p.stdout.decode("utf-8", "surrogateescape").splitlines():
        stack, _, count = line.rpartition(" ")
        check(count.isdigit(), f"collapse line not 'stack count': {line[:200]!r}")
        rows.append((stack.split(";"), int(count)))
    return rows


def full_check(env, trace_path, stack_depth, keep=lambda n: True, final_present=True):
    """The checks every clean run gets: container, chunks, grammar, frames, the reader."""
    tr = Trace(env, trace_path)
    chunk_invariants(tr, final_present)
    fc = FrameChecker(env)
    passes = parse_passes(tr.text, stack_depth, keep, fc)
    fc.verify()
    reader_agrees(env, tr)
    check(passes, "trace holds no complete pass")
    return tr, passes, fc


# ----------------------------------------------------------------------------------------------
# Cases: scale and churn


def case_threads(env, n=1000, depth=20, seconds=3.0, stack_depth=64, ratio=1000, name="threads"):
    d = env.fresh_dir(name)
    j = Jvm(env, "hardening.Scale", ["threads", n, depth, seconds], run_dir=d, timeout=120 + 3 * seconds,
            props={"zor.profiler.stackDepth": stack_depth, "zor.profiler.samplingRatio": ratio},
            jvm_opts=["-Xss16m"])
    j.finish().expect(0)
    hw = re.compile(rb"^hw-\d+$")
    tr, passes, fc = full_check(env, j.trace_path, stack_depth, keep=lambda nm: hw.match(nm) is not None)
    full = 0
    for p in passes:
        ts = [t for t in p.threads if hw.match(t.name)]
        if len(ts) == n and all(t.size > depth for t in ts):
            full += 1
            for t in ts:
                methods = {m for m, _ in t.frames}
                check(b"scaleDescend" in methods, f"thread {t.name!r} without its scaleDescend frames")
                check(t.nframes == min(t.size, stack_depth), f"thread {t.name!r}: {t.nframes} frames "
                      f"of {t.size} written with stackDepth {stack_depth}")
    check(full >= 2, f"only {full} passes saw all {n} threads at their full depth")
    biggest = max(len(t) for t in tr.texts)
    figures(env, {'case': name, 'threads': n, 'passes': len(passes), 'full_passes': full, 'chunks': len(tr.texts), 'largest_chunk_text': biggest, 'max_threads_in_pass': max(p.n for p in passes)})


def case_bigpass(env):
    """One pass larger than the whole trace buffer: split only at record boundaries."""
    case_threads(env, n=1000, depth=400, seconds=15, stack_depth=1024, ratio=1000, name="bigpass")


def case_churn(env):
    seconds = 60 if env.long else 4
    d = env.fresh_dir("churn")
    j = Jvm(env, "hardening.Scale", ["churn", seconds], run_dir=d, timeout=120 + 2 * seconds,
            props={"zor.profiler.samplingRatio": 100})
    j.finish().expect(0)
    started = int(re.search(r"DONE started=(\d+)", j.out_text()).group(1))
    churn = re.compile(rb"^churn-")
    tr, passes, fc = full_check(env, j.trace_path, 128, keep=lambda nm: churn.match(nm) is not None)
    names = set()
    for p in passes:
        for t in p.threads:
            # A thread the VM is tearing down (state 0 at exit) may come without name or identifier.
            check(t.tid > 0 or t.state == 0, f"live thread {t.name!r} with identifier {t.tid}")
            if t.frames is not None:
                names.add(t.name)
    check(started >= 50 * seconds, f"only {started} threads started in {seconds}s")
    check(len(names) >= 20, f"only {len(names)} short-lived threads caught by the sampler")
    figures(env, {'case': 'churn', 'started': started, 'passes': len(passes), 'churn_threads_seen': len(names)})


def case_recursion(env):
    """10,000 frames written whole: each pass is larger than the room a pass is guaranteed, so
    the writer must flush inside the pass."""
    depth = 10000
    d = env.fresh_dir("recursion")
    j = Jvm(env, "hardening.Scale", ["recurse", depth, 0], run_dir=d, stdin=True, timeout=180,
            # Size-only flushing, so that a chunk at or under the threshold can only come from a
            # flush inside a pass (a chunk written after flushSeconds is small too).
            props={"zor.profiler.stackDepth": 20000, "zor.profiler.samplingRatio": 1000,
                   "zor.profiler.flushSeconds": 0})
    j.wait_line("^READY")
    want = 4 if env.long else 2
    deadline = time.monotonic() + 120
    # Sampling goes on until a chunk shows a flush inside a pass (a chunk of no more text than the
    # threshold, read from its block header) and at least `want` chunks stand in the file.
    while time.monotonic() < deadline:
        if os.path.exists(j.trace_path):
            sizes = text_sizes(j.trace_path)
            if len(sizes) >= want and any(n <= FLUSH_THRESHOLD for n in sizes):
                break
        time.sleep(0.2)
    j.write("stop\n")
    j.finish().expect(0)
    tr, passes, fc = full_check(env, j.trace_path, 20000, keep=lambda nm: nm == b"deep")
    check(len(tr.texts) >= want + 1, f"{len(tr.texts)} chunks, expected {want} from the sampling thread and one at unload")
    deep_full = 0
    for p in passes:
        for t in p.threads:
            if t.name == b"deep" and t.size >= depth:
                check(t.nframes == t.size, f"deep thread: {t.nframes} frame records for {t.size} frames")
                rec = sum(1 for m, _ in t.frames if m == b"deepRecurse")
                check(rec >= depth - 1, f"deep thread: {rec} deepRecurse frames")
                deep_full += 1
    check(deep_full >= 10, f"only {deep_full} passes wrote the whole deep stack")
    early = [len(t) for t in tr.texts[:-1] if len(t) <= FLUSH_THRESHOLD]
    check(early, "no chunk was flushed before the threshold, so no pass was ever flushed inside itself")
    rows = collapse(env, j.trace_path, "--state", "all", "--thread", "^deep$")
    deepest = max((len(s) for s, _ in rows), default=0)
    check(deepest >= depth, f"collapse shows at most {deepest} frames for the deep thread")
    figures(env, {'case': 'recursion', 'passes': len(passes), 'full_deep_passes': deep_full, 'chunks': len(tr.texts), 'chunk_texts': [len(t) for t in tr.texts]})


def case_depth1(env):
    depth = 3000
    d = env.fresh_dir("depth1")
    j = Jvm(env, "hardening.Scale", ["depth1", depth, 2], run_dir=d, timeout=120,
            props={"zor.profiler.stackDepth": 1, "zor.profiler.samplingRatio": 1000})
    j.finish().expect(0)
    tr, passes, fc = full_check(env, j.trace_path, 1)
    seen = {b"instr-outer": 0, b"plain-outer": 0}
    for p in passes:
        for t in p.threads:
            check(t.nframes <= 1, f"{t.nframes} frame records with stackDepth 1")
            if t.name in seen and t.size >= depth:
                seen[t.name] += 1
                check(t.nframes == 1, f"{t.name!r}: {t.nframes} frame records")
                check(b"Lzor/instrumentation" not in t.frames[0][1], f"innermost frame {t.frames[0]}")
                check(t.flag == (t.name == b"instr-outer"),
                      f"{t.name!r} with {t.size} frames has flag {t.flag}")
    check(min(seen.values()) >= 5, f"deep threads seen in too few passes: {seen}")
    figures(env, {'case': 'depth1', 'passes': len(passes), 'seen': {k.decode(): v for k, v in seen.items()}})


def case_unload(env):
    seconds = 60 if env.long else 5
    d = env.fresh_dir("unload")
    j = Jvm(env, "hardening.Unload", [seconds], run_dir=d, timeout=120 + 2 * seconds,
            props={"zor.profiler.stackDepth": 64, "zor.profiler.samplingRatio": 300},
            jvm_opts=["-XX:+ClassUnloading", "-Xlog:class+unload=info:file=" + d + "/unload.log"])
    j.finish().expect(0)
    with open(d + "/unload.log", errors="replace") as f:
        log_text = f.read()
    unloaded = len(re.findall(r"hardening\.(Payload|HiddenWork)", log_text))
    check(unloaded >= 20, f"only {unloaded} of the throwaway classes were unloaded")
    tr, passes, fc = full_check(env, j.trace_path, 64)
    payload = fc.seen.get("hardening/Payload", 0)
    hidden = fc.seen.get("hardening/HiddenWork", 0)
    lambdas = sum(v for k, v in fc.seen.items() if k.startswith("hardening/Unload$$Lambda"))
    check(payload and hidden and lambdas,
          f"frames of throwaway classes {payload}, hidden classes {hidden}, lambdas {lambdas}: each must be seen")
    figures(env, {'case': 'unload', 'passes': len(passes), 'unloaded_classes': unloaded, 'payload_frames': payload, 'hidden_frames': hidden, 'lambda_proxy_frames': lambdas})


# ----------------------------------------------------------------------------------------------
# Cases: names


def mutf8(s):
    """The VM's modified UTF-8 of a Java string (characters outside the BMP as two surrogates)."""
    out = bytearray()
    units = s.encode("utf-16-le")
    for k in range(0, len(units), 2):
        c = units[k] | units[k + 1] << 8
        if 0 < c < 0x80:
            out.append(c)
        elif c < 0x800:
            out += bytes((0xC0 | c >> 6, 0x80 | c & 0x3F))
        else:
            out += bytes((0xE0 | c >> 12, 0x80 | c >> 6 & 0x3F, 0x80 | c & 0x3F))
    return bytes(out)


def strange_names():
    def repeat(unit, min_bytes):
        k = -(-min_bytes // len(mutf8(unit)))
        return unit * k
    names = ["", "L" * 10000]
    names += ["x" * k + repeat("\u00e9\u65e5\U0001F600", 10000) for k in range(6)]
    names += ["\u00f1-\u65e5\u672c-\U0001F600-\U0001D11E", "names-plain"]
    return [mutf8(n) for n in names]


def cut_ok(field, full):
    """field is full, or full cut on a character boundary; returns (ok, splits a surrogate pair)."""
    if field == full:
        return True, False
    if not full.startswith(field):
        return False, False
    nxt = full[len(field)]
    if nxt & 0xC0 == 0x80:
        return False, False                  # cut inside a character's bytes
    split = len(field) >= 3 and field[-3] == 0xED and field[-2] & 0xF0 == 0xA0   # ends on a high surrogate
    return True, split


def case_names(env):
    d = env.fresh_dir("names")
    j = Jvm(env, "hardening.Names", ["names", 6 if env.long else 2], run_dir=d, timeout=120,
            props={"zor.profiler.samplingRatio": 1000})
    j.finish().expect(0)
    tr, passes, fc = full_check(env, j.trace_path, 128)
    for line in tr.text.split(b"\n"):
        check(len(line) + 1 <= MAX_RECORD, f"record of {len(line) + 1} bytes: {line[:60]!r}")
    names = strange_names()
    found = {n: 0 for n in names}
    splits = 0
    cut_records = 0

    def match(field, record_len):
        nonlocal splits, cut_records
        for n in names:
            ok, split = cut_ok(field, n)
            if ok:
                if field != n:
                    cut_records += 1
                    check(record_len <= MAX_RECORD, f"record of {record_len} bytes")
                    check(record_len >= MAX_RECORD - 6, f"record of {record_len} bytes cut more than needed")
                    splits += split
                return n
        return None

    for p in passes:
        rec = len(b"#\t%d\t%d\t\t0\t%d\n" % (p.n, p.tid, p.ts)) + len(p.tname)
        check(match(p.tname, rec) is not None, f"sample record names the tracker {p.tname[:60]!r}")
        for t in p.threads:
            rec = len(b"@\t%d\t%Xh\t%d\t\t%d\n" % (t.size, t.state & 0xFFFFFFFF, t.state, t.tid)) + len(t.name)
            n = match(t.name, rec)
            if n is not None:
                found[n] += 1
    missing = [n[:20] for n, c in found.items() if c == 0]
    check(not missing, f"threads never seen under their (cut) names: {missing}")
    check(cut_records > 0, "no record was cut, though names of 10,000 bytes were set")
    figures(env, {'case': 'names', 'passes': len(passes), 'cut_records': cut_records, 'cuts_between_surrogates': splits})


def case_tabs(env):
    """Names with tabs and line feeds, one of them spelling out a sample and a thread record, are
    written with spaces in their place: every record stays one line of its own fields, the reader
    finds the trace clean, and every pass of both halves is read in full."""
    d = env.fresh_dir("tabs")
    j = Jvm(env, "hardening.Names", ["tabs", 6 if env.long else 3], run_dir=d, timeout=120,
            props={"zor.profiler.samplingRatio": 1000})
    j.finish().expect(0)
    tr, passes, fc = full_check(env, j.trace_path, 128)
    # The names Names.java gives its threads and the tracker, as they must be written.
    spaced = [b"tab here", b"lf here", b"both   x", b" ", b"forge # 1 2 forged 0 3 @ 1"]
    seen = {n: sum(1 for p in passes for t in p.threads if t.name == n) for n in spaced}
    check(all(seen.values()), f"names not seen with spaces: {[n for n, c in seen.items() if not c]}")
    check(any(p.tname == b"trk name x" for p in passes), "tracker name not written with spaces")
    check(not any(p.tname == b"forged" for p in passes), "a thread name forged a sample record")
    check(not any(raw in tr.text for raw in (b"tab\there", b"lf\nhere", b"trk\tname\nx")),
          "a name kept a tab or a line feed")
    afters = sum(1 for p in passes if p.tname == b"after")
    check(afters >= 10, f"only {afters} whole passes of the second half")
    # A thread sample without Java frames (a thread just started) is drawn by no view.
    want = sum(1 for p in passes for t in p.threads if t.name == b"after-worker" and t.nframes > 0)
    # The final flush at unload may end the trace inside a pass: the views are asked to stop
    # before it, halfway between the last whole pass and it.
    args = ["--state", "all", "--per-thread"]
    tail_start = tr.text.find(b"\n#\t", tr.text.rfind(b"\n!\t") + 1)
    if tail_start >= 0:
        cut_ts = int(tr.text[tail_start + 1:tr.text.index(b"\n", tail_start + 1)].split(b"\t")[5])
        args += ["--to", "%.9f" % ((passes[-1].ts + cut_ts) / 2 / 1e9 - passes[0].ts / 1e9)]
    rows = collapse(env, j.trace_path, *args)
    got = sum(cnt for stack, cnt in rows if stack[0] == "after-worker")
    check(got == want, f"collapse counts after-worker {got} times, the trace holds it in {want} passes")
    figures(env, {'case': 'tabs', 'passes': len(passes), 'after_passes': want,
                  'spaced_name_records': sum(seen.values())})


# ----------------------------------------------------------------------------------------------
# Cases: faults


def load_args(seconds, threads=100, depth=20):
    return ["threads", threads, depth, seconds]


def expect_one_error(j, needle=None):
    errs = j.error_lines()
    check(len(errs) == 1, f"{len(errs)} 'ERROR: ' lines, expected one: {errs[:5]}")
    if needle:
        check(needle in errs[0], f"ERROR line does not name {needle!r}: {errs[0]}")
    return errs[0]


def in_own_mount_namespace():
    """Moves this process into a private mount namespace, so that test mounts vanish with it."""
    if os.geteuid() != 0:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:      # CLONE_NEWNS
        return False
    return libc.mount(b"none", b"/", None, 0x40000 | 0x4000, None) == 0   # MS_PRIVATE | MS_REC


def mount_tmpfs(path, size, ro=False):
    os.makedirs(path, exist_ok=True)
    opts = f"size={size}" + (",ro" if ro else "")
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", opts, "tmpfs", path], capture_output=True, text=True)
    if p.returncode != 0:
        raise Skip(f"cannot mount a tmpfs here: {p.stderr.strip()}")


def case_faults(env):
    """The trace file cannot be opened or written: one ERROR line, the JVM unaffected."""
    figs = {}
    base = env.fresh_dir("faults")
    # A directory whose parent is a regular file: missing, and no one (not even root) can create it.
    os.makedirs(base + "/missing")
    open(base + "/missing/plainfile", "w").close()
    bad_dir = base + "/missing/plainfile/sub/"
    j = Jvm(env, "hardening.Scale", load_args(1.5), run_dir=base + "/missing", trace_dir=bad_dir, timeout=90)
    j.finish().expect(0, allowed_err=[r"^ERROR: "])
    figs["missing"] = expect_one_error(j, bad_dir)
    # A directory standing at the trace file's path.
    os.makedirs(base + "/isdir/samplingOutput.txt")
    j = Jvm(env, "hardening.Scale", load_args(1.5), run_dir=base + "/isdir", timeout=90)
    j.finish().expect(0, allowed_err=[r"^ERROR: "])
    figs["isdir"] = expect_one_error(j, "samplingOutput.txt")
    # The trace path is a symbolic link to /dev/full: every write fails, reported once.
    os.makedirs(base + "/devfull")
    os.symlink("/dev/full", base + "/devfull/samplingOutput.txt")
    j = Jvm(env, "hardening.Scale", load_args(2.5, threads=200, depth=30), run_dir=base + "/devfull",
            props={"zor.profiler.samplingRatio": 1}, timeout=90)
    j.finish().expect(0, allowed_err=[r"^ERROR: "])
    figs["devfull"] = expect_one_error(j)
    # A read-only file system (root ignores permission bits, not a read-only mount).
    ro = base + "/ro"
    try:
        if not env.mount_ns:
            raise Skip("not root or no private mount namespace")
        mount_tmpfs(ro, "1m", ro=True)
    except Skip as e:
        figs["readonly"] = f"skipped: {e}"
    else:
        j = Jvm(env, "hardening.Scale", load_args(1.5), run_dir=base, trace_dir=ro + "/", timeout=90)
        j.finish().expect(0, allowed_err=[r"^ERROR: "])
        figs["readonly"] = expect_one_error(j, ro)
        subprocess.run(["umount", ro], check=False)
    figures(env, {'case': 'faults', 'errors': figs})


def case_tmpfs_full(env):
    """A small file system fills while sampling: one ERROR line, the file cut back to its last
    whole chunk, and once room is made again, later chunks are written after it."""
    if not env.mount_ns:
        raise Skip("needs root and a private mount namespace for a small tmpfs")
    base = env.fresh_dir("tmpfs")
    mnt = base + "/mnt"
    mount_tmpfs(mnt, "8m")
    ballast = mnt + "/ballast"
    with open(ballast, "wb") as f:
        f.write(b"\xa5" * ((8 << 20) - (384 << 10)))
    j = Jvm(env, "hardening.Scale", load_args(0, threads=200, depth=30), run_dir=base, trace_dir=mnt + "/",
            props={"zor.profiler.samplingRatio": 1}, stdin=True, timeout=240)
    j.wait_line("^ERROR: ", timeout=120, key="err")
    # Give the writer a moment to cut the file back, then look at what the full device holds.
    time.sleep(0.5)
    _, at_error = read_chunks(j.trace_path)
    check(at_error.tail == 0, f"after the write error the file ends with {at_error.tail} bytes of a broken chunk")
    check(at_error.spans, "no whole chunk fit on the file system")
    largest = max(n for _, n in at_error.spans)
    free = os.statvfs(mnt)
    free_bytes = free.f_bavail * free.f_frsize
    check(free_bytes < 2 * largest + (64 << 10),
          f"{free_bytes} bytes still free beside chunks of at most {largest}: a chunk that fit was lost")
    os.unlink(ballast)
    deadline = time.monotonic() + 120
    grown = 0
    while time.monotonic() < deadline:
        grown = len(read_chunks(j.trace_path)[1].spans)
        if grown >= len(at_error.spans) + 1:
            break
        time.sleep(0.2)
    j.write("stop\n")
    j.finish().expect(0, allowed_err=[r"^ERROR: "])
    expect_one_error(j)
    tr, passes, fc = full_check(env, j.trace_path, 128)
    subprocess.run(["umount", mnt], check=False)
    check(len(tr.texts) >= len(at_error.spans) + 2,   # one more from the sampling thread, one at unload
          f"{len(tr.texts)} chunks in the end, {len(at_error.spans)} when the device was full: no later chunk written")
    figures(env, {'case': 'tmpfs_full', 'chunks_at_error': len(at_error.spans), 'chunks_at_end': len(tr.texts), 'free_at_error': free_bytes, 'largest_chunk': largest})


def wait_chunks(j, n, timeout=60):
    """Waits until the trace file holds n whole chunks; returns its bytes and chunks then."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(j.trace_path):
            data, c = read_chunks(j.trace_path)
            if len(c.spans) >= n:
                return data, c
        check(j.proc.poll() is None, f"JVM ended early; stderr: {j.err_text()[-2000:]}")
        time.sleep(0.05)
    raise Failure(f"no {n} whole chunks in {j.trace_path} within {timeout}s")


def case_readonly(env):
    """The file system under the trace file turns read-only partway: one ERROR line, the JVM runs on
    and ends normally, and every whole chunk written before stays in the file, readable. A tmpfs
    cannot be remounted read-only while a file on it is open for writing, so the file system is a
    small ext4 image mounted with errors=remount-ro, which its trigger_fs_error switch turns
    read-only as a disk error would."""
    if not env.mount_ns:
        raise Skip("needs root and a private mount namespace")
    if not shutil.which("mkfs.ext4"):
        raise Skip("mkfs.ext4 not found (Debian package e2fsprogs)")
    base = env.fresh_dir("readonly")
    img, mnt = base + "/fs.img", base + "/mnt"
    with open(img, "wb") as f:
        f.truncate(64 << 20)
    subprocess.run(["mkfs.ext4", "-q", "-F", img], check=True, capture_output=True)
    os.makedirs(mnt)
    p = subprocess.run(["mount", "-o", "loop,errors=remount-ro", img, mnt], capture_output=True, text=True)
    if p.returncode != 0:
        raise Skip(f"cannot mount an ext4 image here: {p.stderr.strip()}")
    try:
        dev = os.path.basename(subprocess.run(["findmnt", "-n", "-o", "SOURCE", mnt], capture_output=True,
                                              text=True).stdout.strip())
        trigger = f"/sys/fs/ext4/{dev}/trigger_fs_error"
        if not os.path.exists(trigger):
            raise Skip(f"no {trigger}")
        j = Jvm(env, "hardening.Scale", load_args(0, threads=50, depth=20), run_dir=base, trace_dir=mnt + "/",
                stdin=True, timeout=120, props={"zor.profiler.samplingRatio": 2000, "zor.profiler.flushSeconds": 1})
        before_data, before = wait_chunks(j, 2)
        with open(trigger, "w") as f:
            f.write("1")
        t_ro = time.monotonic_ns()
        t_err, _ = j.wait_line("^ERROR: ", timeout=30, key="err")
        time.sleep(1.5)                     # more chunks are due meanwhile; none may reach the file
        j.write("stop\n")
        j.finish().expect(0, allowed_err=[r"^ERROR: "])
        err = expect_one_error(j, j.trace_path)
        check("Read-only file system" in err, f"ERROR line does not say why: {err}")
        tr = Trace(env, j.trace_path, allow_tail=True)
        check(tr.data[:before.whole_end] == before_data[:before.whole_end],
              "chunks written before the file system turned read-only changed")
        check(len(tr.chunks.spans) >= len(before.spans), "whole chunks lost")
        chunk_invariants(tr, final_present=False)
        passes = parse_passes(tr.text, 128, keep=lambda n: False)
        reader_agrees(env, tr, check_rc=1 if tr.chunks.tail else 0)
        figures(env, {'case': 'readonly', 'chunks_before': len(before.spans), 'chunks_at_end': len(tr.chunks.spans),
                      'broken_tail_bytes': tr.chunks.tail, 'passes': len(passes),
                      'error_after_ms': (t_err - t_ro) // 1000000})
    finally:
        subprocess.run(["umount", mnt], check=False, capture_output=True)


def case_deleted(env):
    """The trace file is deleted while the agent writes it, as /tmp cleaners and log rotation do:
    after its next chunk the agent prints one ERROR line naming the path and makes the file anew
    there; the new file is a valid trace of the rest of the run, header records first."""
    d = env.fresh_dir("deleted")
    j = Jvm(env, "hardening.Scale", load_args(0, threads=50, depth=20), run_dir=d, stdin=True, timeout=120,
            props={"zor.profiler.samplingRatio": 2000, "zor.profiler.flushSeconds": 1})
    _, before = wait_chunks(j, 2)
    t_del = time.monotonic_ns()
    os.unlink(j.trace_path)
    t_err, line = j.wait_line("^ERROR: ", timeout=30, key="err")
    check("deleted" in line and "anew" in line, f"ERROR line does not say what happened: {line}")
    wait_chunks(j, 2)
    j.write("stop\n")
    j.finish().expect(0, allowed_err=[r"^ERROR: "])
    expect_one_error(j, j.trace_path)
    tr, passes, fc = full_check(env, j.trace_path, 128)
    check(passes[0].ts > t_del, "the new file holds a pass sampled before the deletion")
    figures(env, {'case': 'deleted', 'chunks_before': len(before.spans), 'chunks_new_file': len(tr.texts),
                  'passes_new_file': len(passes), 'error_after_ms': (t_err - t_del) // 1000000})


def case_sigkill(env):
    """SIGKILL mid-run: every chunk flushed before the kill is in the file and decodes; the reader
    recovers them all and reports a chunk cut short."""
    runs = 20 if env.long else 2
    rnd = random.Random(os.getpid())
    lost_total = 0
    partial = 0
    chunks_seen = []
    for r in range(runs):
        d = env.fresh_dir(f"sigkill/{r}")
        j = Jvm(env, "hardening.Scale", load_args(0, threads=200, depth=30), run_dir=d, stdin=True,
                props={"zor.profiler.samplingRatio": 1}, timeout=120)
        want = rnd.randint(1, 3)
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            if os.path.exists(j.trace_path) and len(read_chunks(j.trace_path)[1].spans) >= want:
                break
            time.sleep(0.02)
        time.sleep(rnd.uniform(0, 0.4))
        before_data, before = read_chunks(j.trace_path)
        j.send(signal.SIGKILL)
        j.finish()
        check(j.rc == -signal.SIGKILL, f"exit status {j.rc} after SIGKILL")
        tr = Trace(env, j.trace_path, allow_tail=True)
        lost = max(0, len(before.spans) - len(tr.chunks.spans))
        lost_total += lost
        check(lost == 0, f"{len(before.spans)} chunks before the kill, {len(tr.chunks.spans)} after")
        check(tr.data[:before.whole_end] == before_data[:before.whole_end],
              "chunks written before the kill changed in the file")
        chunk_invariants(tr, final_present=False)
        parse_passes(tr.text, 128, keep=lambda n: False)
        partial += tr.chunks.tail > 0
        reader_agrees(env, tr, check_rc=0 if not tr.chunks.tail else 1 if tr.chunks.spans else 2)
        chunks_seen.append(len(tr.chunks.spans))
        # The same file cut inside its last chunk: the reader keeps the chunks before the cut.
        if tr.chunks.spans:
            off, n = tr.chunks.spans[-1]
            cut_path = d + "/cut.trace"
            with open(cut_path, "wb") as f:
                f.write(tr.data[:off + 4 + n // 2])
            cat = sptrace(env, "cat", cut_path)
            want = 3 if len(tr.chunks.spans) > 1 else 2
            check(cat.returncode == want, f"sptrace cat of a file cut inside chunk {len(tr.chunks.spans) - 1}: "
                  f"exit {cat.returncode}, expected {want}")
            check(cat.stdout == b"".join(tr.texts[:-1]), "sptrace cat of a cut file lost whole chunks")
            check(cat.stderr.strip(), "sptrace cat says nothing about the cut")
            chk = sptrace(env, "check", cut_path)
            want = 1 if len(tr.chunks.spans) > 1 else 2
            check(chk.returncode == want, f"sptrace check of a file cut inside chunk {len(tr.chunks.spans) - 1}: "
                  f"exit {chk.returncode}, expected {want}")
        shutil.rmtree(d, ignore_errors=True)
    figures(env, {'case': 'sigkill', 'runs': runs, 'chunks_lost': lost_total, 'cut_inside_chunk': partial, 'chunks_per_run': chunks_seen})


# ----------------------------------------------------------------------------------------------
# Cases: exit paths and the soak


EXITS = [  # mode, program arguments, expected exit status, signal sent by the harness
    ("return", "return", 0, None),
    ("exit-main", "exit-main", 3, None),
    ("exit-thread", "exit-thread", 4, None),
    ("sigterm", "signal", 128 + signal.SIGTERM, signal.SIGTERM),
    ("sigint", "signal", 128 + signal.SIGINT, signal.SIGINT),
    ("halt", "halt", 5, None),
    ("uncaught", "uncaught", 1, None),
    # System.exit while a long pass (300 more threads, 200 frames each) is most likely in progress.
    ("exit-in-pass", "exit-main 600 300", 3, None),
]
UNCAUGHT_ERR = [r"^Exception in thread \"main\"", r"^\s+at ", r"^Caused by"]


def exit_once(env, d, mode, arg, rc, sig, agent, jvm_opts=()):
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    j = Jvm(env, "hardening.Exits", arg.split(), run_dir=d, agent=agent, timeout=30,
            props={"zor.profiler.samplingRatio": 200, "zor.profiler.stackDepth": 64}, jvm_opts=jvm_opts)
    if sig is None:
        t0 = j.wait_line("^EXIT_AT ")[1]
        t0 = int(t0.split()[1])
    else:
        j.wait_line("^READY")
        time.sleep(0.3)
        t0 = j.send(sig)
    j.finish()
    j.expect(rc, allowed_err=UNCAUGHT_ERR if mode == "uncaught" else (), done=False)
    try:
        if agent:
            tr, passes, fc = full_check(env, j.trace_path, 64)
            # The sampling thread writes a chunk when a pass ends beyond the threshold, or when a
            # record finds the buffer full (and the unfinished pass, kept, goes to the final chunk
            # or is dropped with the dying VM, leaving a final chunk of length 0). So a file whose
            # last chunk ends a pass beyond the threshold lacks the final chunk of the unload.
            last = tr.texts[-1]
            ends_pass = last.endswith(b"\n") and last[last.rfind(b"\n", 0, len(last) - 1) + 1:].startswith(b"!\t")
            check(not (len(last) > FLUSH_THRESHOLD and ends_pass),
                  f"the last of {len(tr.texts)} chunks is a threshold flush: the final chunk is missing")
        else:
            check(not os.path.exists(j.trace_path), "a trace without the agent")
    except Failure as e:
        raise Lost(str(e)) from e
    return (j.t_end - t0) / 1e6


def case_exits(env):
    runs = 20 if env.long else 3
    base = env.fresh_dir("exits")
    figs = {}
    tally = {"runs": 0, "hangs": 0, "crashes": 0, "chunks_lost": 0, "other_failures": 0}
    failures = []

    def measure(mode, arg, rc, sig, times, n):
        for r in range(n):
            # Interleaved, so that both sides see the same load on the machine.
            for agent in (True, False):
                tally["runs"] += 1
                try:
                    times[agent].append(exit_once(env, f"{base}/{mode}", mode, arg, rc, sig, agent))
                except Failure as e:
                    key = {Hang: "hangs", Crash: "crashes", Lost: "chunks_lost"}.get(type(e), "other_failures")
                    tally[key] += 1
                    failures.append(f"{mode} run {r} {'with' if agent else 'without'} agent: {e}")

    def extra(times):
        if not (times[True] and times[False]):
            return {"median_ms_agent": None, "median_ms_none": None, "extra_ms": None}
        a, n = statistics.median(times[True]), statistics.median(times[False])
        return {"median_ms_agent": round(a, 1), "median_ms_none": round(n, 1), "extra_ms": round(a - n, 1)}

    for mode, arg, rc, sig in EXITS:
        times = {True: [], False: []}
        measure(mode, arg, rc, sig, times, runs)
        f = extra(times)
        # A few runs on a loaded machine can put one slow exit in the median: more runs of both
        # sides decide before the bound is applied (a thread that holds the exit up adds ~300 ms
        # to every run, which more runs do not hide).
        if not env.long and f["extra_ms"] is not None and f["extra_ms"] > 150:
            measure(mode, arg, rc, sig, times, 6)
            f = extra(times)
        figs[mode] = f
    extras = [f["extra_ms"] for f in figs.values() if f["extra_ms"] is not None]
    figures(env, {'case': 'exits', 'runs_per_mode_and_side': runs, **tally, 'modes': figs, 'median_extra_ms': round(statistics.median(extras), 1) if extras else None})
    check(not failures, f"{len(failures)} failed runs, first: {failures[:3]}")
    worst = max(extras)
    check(worst <= 150, f"an exit path takes {worst:.0f} ms longer with the agent: {figs}")


def slope_per_min(points):
    """Least-squares slope of (seconds, value) points, per minute."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    sxy = sum((p[0] - mx) * (p[1] - my) for p in points)
    return 60 * sxy / sxx if sxx else 0.0


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def nmt(env, pid):
    out = subprocess.run([env.jcmd, str(pid), "VM.native_memory", "summary"], capture_output=True,
                         text=True, timeout=60).stdout
    total = re.search(r"Total: reserved=(\d+)KB, committed=(\d+)KB", out)
    cats = {m.group(1).strip(): int(m.group(2))
            for m in re.finditer(r"^-\s+([\w ]+?) \(reserved=\d+KB, committed=(\d+)KB", out, re.M)}
    return (int(total.group(2)) if total else None), cats


def case_handles(env):
    """The VM's own native memory stays flat while the agent samples many threads: a JNI handle
    block or JVMTI allocation kept per pass shows as growth of the "Internal" category."""
    d = env.fresh_dir("handles")
    j = Jvm(env, "hardening.Scale", ["threads", 500, 5, 0], run_dir=d, stdin=True, timeout=120,
            props={"zor.profiler.samplingRatio": 1000},
            jvm_opts=["-XX:NativeMemoryTracking=summary", "-Xms128m", "-Xmx128m"])
    j.wait_line("^READY")
    time.sleep(3)
    _, first = nmt(env, j.pid)
    t0 = time.monotonic()
    chunks0 = len(text_sizes(j.trace_path))
    time.sleep(10)
    _, last = nmt(env, j.pid)
    elapsed = time.monotonic() - t0
    j.write("stop\n")
    j.finish().expect(0)
    tr, passes, fc = full_check(env, j.trace_path, 128, keep=lambda n: False)
    growth = {k: last[k] - first.get(k, 0) for k in last if last[k] - first.get(k, 0) >= 64}
    internal = last.get("Internal", 0) - first.get("Internal", 0)
    figures(env, {'case': 'handles', 'seconds': round(elapsed, 1), 'passes': len(passes), 'chunks_before': chunks0, 'nmt_growth_kb': growth})
    check(first and last, "no native memory report from jcmd")
    check(internal < 1024, f"the VM's Internal memory grew by {internal} KB in {elapsed:.0f} s of sampling")


def case_soak(env):
    seconds = float(os.environ.get("SP_SOAK_SECONDS", "600"))
    warmup = min(120.0, seconds / 5)
    d = env.fresh_dir("soak")
    j = Jvm(env, "hardening.Soak", [seconds], run_dir=d, timeout=seconds + 300,
            props={"zor.profiler.samplingRatio": 2000, "zor.profiler.stackDepth": 128},
            jvm_opts=["-XX:NativeMemoryTracking=summary", "-Xms256m", "-Xmx256m", "-XX:+AlwaysPreTouch"])
    j.wait_line("^READY")
    t0 = time.monotonic()
    rss, resid, nmt_points, first_cats, last_cats = [], [], [], None, None
    next_nmt = 0.0
    while j.proc.poll() is None:
        t = time.monotonic() - t0
        try:
            r = rss_kb(j.pid)
        except OSError:
            break
        if t >= warmup and r:
            rss.append((t, r))
        if t >= next_nmt and t < seconds - 5:
            next_nmt = t + 30
            total, cats = nmt(env, j.pid)
            if total and t >= warmup:
                nmt_points.append((t, total))
                resid.append((t, r - total))
                first_cats = first_cats or cats
                last_cats = cats
        time.sleep(5)
    j.finish().expect(0)
    # Gigabytes of text: checked chunk by chunk, never held whole.
    n_chunks, data_len, text_len = stream_verify(env, j.trace_path)
    growth = {k: last_cats[k] - first_cats.get(k, 0) for k in (last_cats or {})
              if abs(last_cats[k] - first_cats.get(k, 0)) >= 256} if first_cats else {}
    fig = {"case": "soak", "seconds": seconds, "chunks": n_chunks,
           "trace_bytes": data_len, "text_bytes": text_len,
           "rss_kb_after_warmup": rss[0][1] if rss else None, "rss_kb_end": rss[-1][1] if rss else None,
           "rss_slope_kb_per_min": round(slope_per_min(rss), 1),
           "nmt_committed_slope_kb_per_min": round(slope_per_min(nmt_points), 1),
           "rss_outside_nmt_slope_kb_per_min": round(slope_per_min(resid), 1),
           "nmt_category_growth_kb": growth}
    figures(env, fig)
    if seconds >= 300:
        check(len(rss) >= 20 and len(nmt_points) >= 8,
              f"too few memory samples after warm-up: {len(rss)} resident, {len(nmt_points)} from jcmd")
    check(fig["rss_outside_nmt_slope_kb_per_min"] <= 1024, "resident memory outside the VM's categories grows")
    check(fig["nmt_committed_slope_kb_per_min"] <= 1024, "the VM's committed memory grows")
    os.unlink(j.trace_path)


# ----------------------------------------------------------------------------------------------
# Cases: other collectors and compilers, other agents beside this one, one processor


VM_VARIANTS = {  # case: (JVM options, what the GC log names the collector, workload seconds)
    "gc_serial": (["-XX:+UseSerialGC"], r"Using Serial", 3),
    "gc_parallel": (["-XX:+UseParallelGC"], r"Using Parallel", 3),
    "gc_g1": (["-XX:+UseG1GC"], r"Using G1", 3),
    "gc_zgc": (["-XX:+UseZGC"], r"Using The Z Garbage Collector", 3),
    "gc_shenandoah": (["-XX:+UseShenandoahGC"], r"Using Shenandoah", 3),
    "jit_xint": (["-Xint"], None, 3),
    "jit_c1": (["-XX:TieredStopAtLevel=1"], None, 3),
    "jit_xcomp": (["-Xcomp"], None, 1.5),
}


def vm_accepts(env, opts):
    p = subprocess.run([env.java] + opts + ["-version"], capture_output=True, text=True, timeout=60)
    return p.returncode == 0


def exit_extra_ms(env, base, jvm_opts, runs):
    """Median exit time of the return path with the agent and without, runs interleaved."""
    times = {True: [], False: []}
    for r in range(runs):
        for agent in (True, False):
            times[agent].append(exit_once(env, f"{base}/exit", "return", "return", 0, None, agent, jvm_opts))
    a, n = statistics.median(times[True]), statistics.median(times[False])
    return round(a, 1), round(n, 1), round(a - n, 1)


class RssSampler:
    """Resident set size of a process every 0.2 s, from a thread, until the process ends."""

    def __init__(self, pid):
        self.pid = pid
        self.points = []
        self.t0 = time.monotonic()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                kb = rss_kb(self.pid)
            except OSError:
                return
            if kb:
                self.points.append((time.monotonic() - self.t0, kb))
            time.sleep(0.2)

    def slope_after(self, fraction):
        """KB per minute over the points after the first part of the run (start-up and warm-up)."""
        self.thread.join(5)
        if not self.points:
            return None
        cut = self.points[-1][0] * fraction
        return round(slope_per_min([p for p in self.points if p[0] >= cut]), 1)


def case_vm(env, name):
    """The scale and unload workloads and the exit bound under one collector or compiler mode."""
    opts, gc_name, seconds = VM_VARIANTS[name]
    # Only ZGC and Shenandoah are left out of some builds of the JDK; every HotSpot has the rest.
    if name in ("gc_zgc", "gc_shenandoah") and not vm_accepts(env, opts):
        raise Skip(f"this JDK does not run with {' '.join(opts)}")
    # The long tier runs the scale workload four times as long and the unload workload for a
    # minute, long enough for a resident-set slope past the warm-up.
    unload_seconds = 60 if env.long else seconds
    if env.long:
        seconds *= 4
    d = env.fresh_dir(name)
    gc_log = d + "/gc.log"
    run_opts = opts + ["-Xlog:gc:file=" + gc_log]
    # Scale: 200 threads 20 frames deep, sampled back to back.
    j = Jvm(env, "hardening.Scale", ["threads", 200, 20, seconds], run_dir=d, timeout=180 + 4 * seconds,
            props={"zor.profiler.stackDepth": 64, "zor.profiler.samplingRatio": 1000}, jvm_opts=run_opts)
    j.finish().expect(0)
    hw = re.compile(rb"^hw-\d+$")
    tr, passes, fc = full_check(env, j.trace_path, 64, keep=lambda nm: hw.match(nm) is not None)
    full = sum(1 for p in passes if sum(1 for t in p.threads if t.frames is not None) == 200)
    check(full >= 2, f"only {full} passes saw all 200 threads")
    with open(gc_log, errors="replace") as f:
        log_text = f.read()
    if gc_name:
        check(re.search(gc_name, log_text), f"the GC log does not say {gc_name!r}: {log_text[:300]!r}")
    scale_passes = len(passes)
    # Unload: throwaway class loaders, hidden classes and lambdas, collected while sampled; and, in
    # the long tier, the same run without the agent, the anchor of the resident set's slope (the
    # quick tier's seconds are all warm-up, so it measures no slope).
    def unload_run(sub, agent):
        u = env.fresh_dir(name + "/" + sub)
        run = Jvm(env, "hardening.Unload", [unload_seconds], run_dir=u, agent=agent, timeout=180 + 4 * unload_seconds,
                  props={"zor.profiler.stackDepth": 64, "zor.profiler.samplingRatio": 300},
                  # A fixed, touched heap, so that the resident set's slope is the rest of the memory.
                  jvm_opts=opts + ["-Xms128m", "-Xmx128m", "-XX:+AlwaysPreTouch",
                                   "-XX:+ClassUnloading", "-Xlog:gc:file=" + u + "/gc.log",
                                   "-Xlog:class+unload=info:file=" + u + "/unload.log"])
        rss = RssSampler(run.pid)
        run.finish().expect(0)
        return u, run, rss.slope_after(1 / 3)

    rss_slope_none = unload_run("unload-none", False)[2] if env.long else None
    u, j, rss_slope = unload_run("unload", True)
    rss_slope = rss_slope if env.long else None
    unload_log = u + "/unload.log"
    with open(unload_log, errors="replace") as f:
        unloaded = len(re.findall(r"hardening\.(Payload|HiddenWork)", f.read()))
    with open(u + "/gc.log", errors="replace") as f:
        collections = len(set(re.findall(r"\bGC\((\d+)\) ", f.read())))
    tr_u, passes_u, fc_u = full_check(env, j.trace_path, 64)
    check(unloaded >= 5, f"only {unloaded} throwaway classes unloaded under {' '.join(opts)}")
    check(fc_u.seen.get("hardening/Payload", 0) and fc_u.seen.get("hardening/HiddenWork", 0),
          "no frames of the throwaway or hidden classes")
    # An -Xcomp JVM takes seconds to start: fewer exit runs of it in the quick tier.
    agent_ms, none_ms, extra = exit_extra_ms(env, d, opts, 5 if env.long else 2 if "-Xcomp" in opts else 3)
    figures(env, {"case": name, "options": opts, "scale_passes": scale_passes, "full_passes": full,
                  "unload_passes": len(passes_u), "unloaded_classes": unloaded, "collections": collections,
                  "unload_rss_slope_kb_per_min": rss_slope, "unload_rss_slope_kb_per_min_no_agent": rss_slope_none,
                  "chunks": len(tr.texts) + len(tr_u.texts), "exit_ms_agent": agent_ms, "exit_ms_none": none_ms,
                  "exit_extra_ms": extra})
    check(extra <= 150, f"the return path takes {extra:.0f} ms longer with the agent under {' '.join(opts)}")


def warning_kinds(lines):
    """-Xcheck:jni and VM warning lines with their numbers masked, as patterns."""
    kinds = set()
    for line in lines:
        if JNI_NOISE.search(line):
            kinds.add("^" + re.sub(r"\d+", r"\\d+", re.escape(line)) + "$")
    return sorted(kinds)


def jvmti_log_lines(path):
    try:
        with open(path, errors="replace") as f:
            return sum(1 for _ in f)
    except OSError:
        return 0


def case_jfr(env):
    """The flight recorder records beside the agent: both files are valid."""
    d = env.fresh_dir("jfr")
    seconds = 12 if env.long else 3
    rec = d + "/rec.jfr"
    j = Jvm(env, "hardening.Scale", ["threads", 100, 20, seconds], run_dir=d, timeout=180 + 2 * seconds,
            props={"zor.profiler.samplingRatio": 1000},
            jvm_opts=[f"-XX:StartFlightRecording:filename={rec},settings=profile",
                      "-Xlog:jvmti*=debug:file=" + d + "/jvmti.log"])
    j.finish().expect(0, tolerated=[r"^\[[\d.]+s\]\[info\]\[jfr"])
    hw = re.compile(rb"^hw-\d+$")
    tr, passes, fc = full_check(env, j.trace_path, 128, keep=lambda nm: hw.match(nm) is not None)
    jfr = os.path.join(env.java_home, "bin", "jfr")
    summ = subprocess.run([jfr, "summary", rec], capture_output=True, text=True, timeout=120)
    check(summ.returncode == 0, f"jfr summary exit {summ.returncode}: {summ.stderr[-500:]}")
    counts = {m.group(1): int(m.group(2)) for m in re.finditer(r"^\s*(jdk\.\w+)\s+(\d+)", summ.stdout, re.M)}
    samples = counts.get("jdk.ExecutionSample", 0)
    check(samples > 0, "the recording holds no execution sample")
    printed = subprocess.run([jfr, "print", "--events", "jdk.ExecutionSample", rec], capture_output=True,
                             text=True, timeout=120)
    check(printed.returncode == 0 and "scaleSpin" in printed.stdout,
          "the recording's execution samples never show the busy threads' scaleSpin")
    spins = sum(1 for p in passes for t in p.threads
                if t.frames and any(m == b"scaleSpin" for m, _ in t.frames[:3]))
    check(spins > 0, "the agent's trace never shows the busy threads' scaleSpin")
    figures(env, {"case": "jfr", "passes": len(passes), "chunks": len(tr.texts), "jfr_event_types": len(counts),
                  "jfr_events": sum(counts.values()), "jfr_execution_samples": samples,
                  "agent_scaleSpin_samples": spins, "jvmti_log_lines": jvmti_log_lines(d + "/jvmti.log")})


class Jdb:
    """jdb attached to a JVM's debugger agent on the loopback address, driven line by line."""

    def __init__(self, env, port):
        self.proc = subprocess.Popen([os.path.join(env.java_home, "bin", "jdb"), "-connect",
                                      f"com.sun.jdi.SocketAttach:hostname=127.0.0.1,port={port}"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.out = bytearray()
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for chunk in iter(lambda: self.proc.stdout.read1(4096), b""):
            with self.lock:
                self.out += chunk

    def text(self):
        with self.lock:
            return self.out.decode(errors="replace")

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def wait(self, pattern, timeout=30, start=0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = re.search(pattern, self.text()[start:])
            if m:
                return m
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise Failure(f"jdb: no {pattern!r} within {timeout}s; it said: {self.text()[-1500:]}")

    def close(self):
        try:
            self.send("exit")
        except OSError:
            pass
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def jdwp_run(env, d, seconds, agent, drive):
    opts = ["-agentlib:jdwp=transport=dt_socket,server=y,suspend=n,address=127.0.0.1:0",
            "-Xlog:jvmti*=debug:file=" + d + "/jvmti.log"]
    j = Jvm(env, "hardening.Scale", ["threads", 20, 10, seconds], run_dir=d, agent=agent, timeout=120 + seconds,
            props={"zor.profiler.samplingRatio": 1000}, jvm_opts=opts)
    _, line = j.wait_line(r"^Listening for transport dt_socket at address: ", timeout=60)
    port = int(line.rsplit(":", 1)[1])
    check(1 <= port <= 65535, f"debugger agent on port {port}")
    events = drive(port) if drive else {}
    j.finish()
    return j, events


def case_jdwp(env):
    """The JDK's debugger agent beside this one, with jdb attached: a breakpoint that suspends
    every thread, a suspend and resume of all threads, and the session closed, while sampling."""
    base = env.fresh_dir("jdwp")
    cycles = 5 if env.long else 2
    seconds = 4 + 1.5 * cycles    # the debugger's session takes about 1 + 1.2 s per cycle

    def drive(port):
        db = Jdb(env, port)
        marks = {}
        try:
            db.wait(r"> ")
            db.send("stop in hardening.Scale.scaleSpin")
            db.wait(r"Breakpoint hit: .*hardening\.Scale\.scaleSpin")
            marks["breakpoint_ns"] = time.monotonic_ns()
            db.send("where")
            db.wait(r"\[\d+\] hardening\.Scale\.scaleDescend")
            db.send("clear hardening.Scale.scaleSpin")
            db.wait(r"Removed: breakpoint hardening\.Scale\.scaleSpin")
            time.sleep(0.5)
            marks["cont_ns"] = time.monotonic_ns()
            db.send("cont")
            marks["suspended_ns"] = []
            for _ in range(cycles):
                time.sleep(0.5)
                at = len(db.text())
                db.send("suspend")
                db.wait(r"All threads suspended", start=at)
                t0 = time.monotonic_ns()
                time.sleep(0.6)
                at = len(db.text())
                db.send("resume")
                db.wait(r"All threads resumed", start=at)
                marks["suspended_ns"].append((t0, time.monotonic_ns()))
        finally:
            db.close()
        marks["detached_ns"] = time.monotonic_ns()
        return marks

    # The same run without this agent first: the debugger agent's own -Xcheck:jni warnings are
    # tolerated where they show without this agent too. JDK 17's debugger agent warns, now and
    # then, of more local references than it reserved, at start-up and when jdb attaches, with
    # this agent or without it; that kind is tolerated on JDK 17 even when the control run
    # happens not to show it (every other case holds this agent's own references to -Xcheck:jni).
    control, _ = jdwp_run(env, env.fresh_dir("jdwp/none"), seconds, False, drive)
    control.expect(0, tolerated=[r"^Listening for transport", JNI_NOISE.pattern])
    known = warning_kinds(l for k in ("out", "err") for _, l in control.lines[k])
    if env.jdk == 17:
        known = sorted(set(known) | {r"^WARNING: JNI local refs: \d+, exceeds capacity: \d+$"})
    d = env.fresh_dir("jdwp/agent")
    j, marks = jdwp_run(env, d, seconds, True, drive)
    j.expect(0, tolerated=[r"^Listening for transport"] + known)
    tr, passes, fc = full_check(env, j.trace_path, 128)
    # Pass times are CLOCK_MONOTONIC nanoseconds, the clock of the marks.
    after = sum(1 for p in passes if p.ts > marks["detached_ns"])
    check(after >= 10, f"only {after} passes after the debugger detached: sampling did not resume")
    gaps = [b.ts - a.ts for a, b in zip(passes, passes[1:])]
    longest_ms = round(max(gaps) / 1e6, 1) if gaps else None
    # Passes taken while the debugger held every thread: at the breakpoint, and in each suspension.
    held = [(marks["breakpoint_ns"], marks["cont_ns"])] + marks["suspended_ns"]
    in_held = [sum(1 for p in passes if t0 <= p.ts <= t1) for t0, t1 in held]
    for t0, t1 in held:
        check(any(t1 < p.ts <= t1 + 1_000_000_000 for p in passes),
              f"no pass within a second after the debugger let the threads go at {(t1 - passes[0].ts) / 1e9:.2f} s")
    figures(env, {"case": "jdwp", "passes": len(passes), "passes_after_detach": after,
                  "passes_while_held_at_breakpoint_then_per_suspension": in_held,
                  "held_ms": [round((t1 - t0) / 1e6) for t0, t1 in held],
                  "longest_pause_between_passes_ms": longest_ms, "tolerated_warning_kinds": known,
                  "jvmti_log_lines": jvmti_log_lines(d + "/jvmti.log")})


def thread_cpu_ns(pid):
    """Processor time of each thread of a process by name: schedstat's nanoseconds where the kernel
    keeps them, else utime + stime in clock ticks."""
    tick = 1e9 / os.sysconf("SC_CLK_TCK")
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    ns = int(f.read().split()[0])
            except (OSError, ValueError):
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                ns = (int(fields[11]) + int(fields[12])) * tick
        except OSError:
            continue
        out[(tid, name)] = ns
    return out


def idlest_cpu():
    """The processor of this process's set that was idle the most over half a second."""
    def idle():
        with open("/proc/stat") as f:
            return {int(l.split()[0][3:]): int(l.split()[4]) for l in f if re.match(r"cpu\d+ ", l)}
    a = idle()
    time.sleep(0.5)
    b = idle()
    allowed = os.sched_getaffinity(0)
    return max((c for c in b if c in allowed and c in a), key=lambda c: (b[c] - a[c], c))


ONE_CPU_CONFIGS = [  # name, with the agent, samplingRatio, flight recorder period
    ("none", False, None, None),
    ("agent_20000", True, 20000, None),
    ("agent_40000", True, 40000, None),
    ("jfr_10ms", False, None, "10ms"),
    ("jfr_20ms", False, None, "20ms"),
]


def one_cpu_run(env, d, cpu, cfg, warmup, measure):
    name, agent, ratio, period = cfg
    opts = []
    if period:
        opts.append(f"-XX:StartFlightRecording:filename={d}/rec.jfr,settings=default,"
                    f"jdk.ExecutionSample#period={period}")
    # No -Xcheck:jni here: it would slow the agent's JNI calls, and only this case measures them.
    j = Jvm(env, "hardening.Cpu", [warmup, measure], run_dir=d, agent=agent, prefix=["taskset", "-c", str(cpu)],
            check_jni=False, stdin=True, props={"zor.profiler.samplingRatio": ratio or 20000}, jvm_opts=opts,
            timeout=120 + 2 * (warmup + measure))
    j.wait_line("^MEASURE", timeout=60 + 2 * warmup)
    before = thread_cpu_ns(j.pid)
    _, done = j.wait_line("^DONE ", timeout=60 + 2 * measure)
    after = thread_cpu_ns(j.pid)
    j.write("stop\n")
    j.finish().expect(0, tolerated=[r"^\[[\d.]+s\]\[info\]\[jfr"])
    m = re.search(r"ops=(\d+) nanos=(\d+)", done)
    rate = int(m.group(1)) * 1e9 / int(m.group(2))
    total = sum(after[k] - before.get(k, 0) for k in after)
    # The agent's thread is the JVMTI agent thread, an unnamed java.lang.Thread: "Thread-0".
    agent_ns = sum(after[k] - before.get(k, 0) for k in after if k[1] == "Thread-0") if agent else 0
    main_ns = sum(after[k] - before.get(k, 0) for k in after if k[1] == "java")
    # Work per processor-second of the whole JVM: what other programs on the core take does not
    # count, so this is the figure the bounds use on a shared machine.
    res = {"ops_per_s": rate, "ops_per_cpu_s": int(m.group(1)) / (total / 1e9), "cpu_total_ms": total / 1e6,
           "agent_thread_ms": agent_ns / 1e6,
           "main_ms": main_ns / 1e6, "window_ms": int(m.group(2)) / 1e6}
    if agent:
        tr = Trace(env, j.trace_path)
        passes = parse_passes(tr.text, 128)
        res["passes"] = len(passes)
        res["agent_pass_ms"] = sum(p.end - p.ts for p in passes) / 1e6
    return res


def case_onecpu(env):
    """The agent and a CPU-bound application on one processor: the throughput kept at sampling
    ratios 20000 and 40000, beside the flight recorder at 10 and 20 ms, and the share of the
    processor the agent's thread takes."""
    if shutil.which("taskset") is None:
        raise Skip("taskset not found (Debian package util-linux)")
    cpu = int(os.environ["SP_ONE_CPU"]) if "SP_ONE_CPU" in os.environ else idlest_cpu()
    rounds, warmup, measure = (5, 3.0, 10.0) if env.long else (2, 1.5, 3.0)
    base = env.fresh_dir("onecpu")
    runs = {c[0]: [] for c in ONE_CPU_CONFIGS}
    for r in range(rounds):
        # Rotated, so that no configuration always runs first or last in a round.
        order = ONE_CPU_CONFIGS[r % len(ONE_CPU_CONFIGS):] + ONE_CPU_CONFIGS[:r % len(ONE_CPU_CONFIGS)]
        for cfg in order:
            d = env.fresh_dir(f"onecpu/{cfg[0]}-{r}")
            runs[cfg[0]].append(one_cpu_run(env, d, cpu, cfg, warmup, measure))
    med = {k: statistics.median(x["ops_per_s"] for x in v) for k, v in runs.items()}
    kept = {k: round(med[k] / med["none"], 3) for k in med if k != "none"}
    med_cpu = {k: statistics.median(x["ops_per_cpu_s"] for x in v) for k, v in runs.items()}
    kept_cpu = {k: round(med_cpu[k] / med_cpu["none"], 3) for k in med_cpu if k != "none"}
    share = {}
    for k in ("agent_20000", "agent_40000"):
        def part(key, digits):
            return round(statistics.median(x[key] / x["window_ms"] for x in runs[k]), digits)
        share[k] = {"agent_thread_cpu": part("agent_thread_ms", 4), "agent_pass_time": part("agent_pass_ms", 4),
                    "main_thread_cpu": part("main_ms", 3)}
    figures(env, {"case": "onecpu", "cpu": cpu, "rounds": rounds, "measure_s": measure,
                  "ops_per_s_median": {k: round(v) for k, v in med.items()}, "throughput_kept": kept,
                  "throughput_kept_per_cpu_s": kept_cpu,
                  "agent_share": share, "main_thread_cpu_none": round(statistics.median(
                      x["main_ms"] / x["window_ms"] for x in runs["none"]), 3)})
    # Loose bounds that only starvation breaks; the figures above are the measurement.
    for k in ("agent_20000", "agent_40000"):
        check(kept_cpu[k] >= 0.5, f"with the agent at {k[6:]} the application keeps only {kept_cpu[k]:.0%} of its "
              "work per processor-second")
        check(share[k]["agent_thread_cpu"] <= 0.25,
              f"the agent's thread takes {share[k]['agent_thread_cpu']:.0%} of the processor")


CASES = {
    "threads": case_threads, "bigpass": case_bigpass, "churn": case_churn, "recursion": case_recursion,
    "depth1": case_depth1, "unload": case_unload, "names": case_names, "tabs": case_tabs,
    "faults": case_faults, "tmpfs_full": case_tmpfs_full, "sigkill": case_sigkill, "exits": case_exits,
    "soak": case_soak, "handles": case_handles, "readonly": case_readonly, "deleted": case_deleted,
}
CASES.update({name: (lambda env, name=name: case_vm(env, name)) for name in VM_VARIANTS})
CASES.update({"jfr": case_jfr, "jdwp": case_jdwp, "onecpu": case_onecpu})
# Virtual threads at scale (harden_virtual.py, beside this file), built on this module's helpers.
import harden_virtual  # noqa: E402
CASES.update(harden_virtual.cases(sys.modules[__name__]))


def load_limits(path):
    global MAX_CHUNK, MAX_TEXT, FLUSH_THRESHOLD, MAX_RECORD, STATE_SIZE
    lim = runpy.run_path(path)
    MAX_CHUNK, MAX_TEXT = lim["kBlockCapacity"], lim["kBufferCapacity"]
    FLUSH_THRESHOLD, MAX_RECORD = lim["kFlushThreshold"], lim["kLineCapacity"] - 1
    STATE_SIZE = lim["kCompressStateSize"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    ap.add_argument("--tier", default="quick", choices=("quick", "long"))
    ap.add_argument("--java-home", required=True)
    ap.add_argument("--agent", required=True)
    ap.add_argument("--sptrace", required=True)
    ap.add_argument("--classpath", required=True)
    ap.add_argument("--targets", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--limits", required=True, help="trace_limits.py generated by CMake")
    a = ap.parse_args()
    load_limits(a.limits)
    # The JVM must see SIGINT at its default disposition even when this script was started with it
    # ignored (a background job of a non-interactive shell): a Python handler resets on exec.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # Mounts go into a private mount namespace, entered while this process has one thread only.
    mount_ns = a.case in ("faults", "tmpfs_full", "readonly") and in_own_mount_namespace()
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    try:
        env = Env(a)
        env.mount_ns = mount_ns
        CASES[a.case](env)
    except Skip as e:
        log(f"SKIPPED: {e}")
        return SKIP
    except Failure as e:
        log(f"FAILED: {e}")
        return 1
    log("PASSED")
    shutil.rmtree(a.work, ignore_errors=True)    # traces of a failed case stay for a look
    return 0


if __name__ == "__main__":
    sys.exit(main())
