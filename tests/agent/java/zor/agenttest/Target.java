package zor.agenttest;

import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.locks.LockSupport;
import java.util.jar.JarFile;
import zor.instrumentation.TestHook;

/**
 * Target program of the agent's JVM tests. The first argument picks what it does; it prints
 * "key value" lines on standard output that the tests read.
 */
public final class Target {
  static volatile long sink;
  static volatile boolean stop;

  public static void main(String[] args) throws Exception {
    String mode = args[0];
    out("pid " + ProcessHandle.current().pid());
    out("main-id " + Thread.currentThread().getId());
    switch (mode) {
      case "idle" -> idle(Long.parseLong(args[1]));
      case "basic" -> Basic.run();
      case "forge" -> Forge.run();
      case "big" -> big(args[1]);
      case "presence" -> out("agent-loaded " + zor.profiler.java.NativeSampling.isAgentLoaded());
      case "exit" -> exit(args[1]);
      case "late-class" -> lateClass(args[1], args[2], args[3]);
      case "never-class" -> neverClass(args[1]);
      default -> throw new IllegalArgumentException(mode);
    }
  }

  static void out(String s) {
    System.out.println(s);
    System.out.flush();
  }

  /** Recurses depth frames, then parks until stop. */
  static void recurse(int depth, CountDownLatch ready) {
    if (depth > 0) {
      recurse(depth - 1, ready);
      return;
    }
    ready.countDown();
    while (!stop) LockSupport.parkNanos(50_000_000L);
  }

  static Thread deepThread(String name, int depth, boolean hooked, CountDownLatch ready) {
    Runnable body = () -> recurse(depth, ready);
    Thread t = new Thread(hooked ? () -> TestHook.run(body) : body, name);
    t.setDaemon(true);
    t.start();
    return t;
  }

  /** A thread with an instrumentation frame 200 frames deep and one without, for ms. */
  static void idle(long ms) throws Exception {
    CountDownLatch ready = new CountDownLatch(2);
    deepThread("instr-deep", 200, true, ready);
    deepThread("plain-deep", 200, false, ready);
    ready.await();
    out("ready");
    Thread.sleep(ms);
  }

  /**
   * Deep stacks on several threads until the trace file holds two whole chunks (written by the
   * sampling thread), or 30 s.
   */
  static void big(String traceFile) throws Exception {
    CountDownLatch ready = new CountDownLatch(6);
    for (int i = 0; i < 6; i++) deepThread("deep-" + i, 3000, i == 0, ready);
    ready.await();
    out("ready");
    Path trace = Path.of(traceFile);
    long deadline = System.nanoTime() + 30_000_000_000L;
    int chunks = 0;
    while (chunks < 2 && System.nanoTime() < deadline) {
      Thread.sleep(20);
      chunks = Files.exists(trace) ? wholeChunks(Files.readAllBytes(trace)) : 0;
    }
    out("chunks " + chunks);
  }

  /** Number of whole chunks (4-byte big-endian length, then that many bytes) at the file's start. */
  static int wholeChunks(byte[] b) {
    int n = 0;
    long pos = 0;
    while (pos + 4 <= b.length) {
      int p = (int) pos;
      long len = ((b[p] & 0xFFL) << 24) | ((b[p + 1] & 0xFFL) << 16) | ((b[p + 2] & 0xFFL) << 8) | (b[p + 3] & 0xFFL);
      if (pos + 4 + len > b.length) break;
      pos += 4 + len;
      n++;
    }
    return n;
  }

  static void busyWorkers(int n) {
    for (int i = 0; i < n; i++) {
      Thread t = new Thread(() -> {
        long x = 0;
        while (true) x += Long.toString(x).hashCode();
      }, "busy-" + i);
      t.setDaemon(true);
      t.start();
    }
  }

  /** Leaves the JVM by one of its exit paths while the agent samples busy threads. */
  static void exit(String how) throws Exception {
    busyWorkers(3);
    Thread.sleep(300);
    out("exit-at " + System.nanoTime());
    switch (how) {
      case "return" -> {}
      case "system" -> System.exit(3);
      case "other-thread" -> {
        Thread t = new Thread(() -> System.exit(4), "exiter");
        t.start();
        t.join();
      }
      case "halt" -> Runtime.getRuntime().halt(5);
      case "uncaught" -> throw new IllegalStateException("boom");
      case "signal" -> {
        out("ready");
        Thread.sleep(60_000);
      }
      default -> throw new IllegalArgumentException(how);
    }
  }

  /** The tracker class becomes loadable only after a while: copies it into dir from jar. */
  static void lateClass(String jar, String dir, String traceFile) throws Exception {
    Thread.sleep(700);
    out("file-before " + Files.exists(Path.of(traceFile)));
    Path target = Path.of(dir, "zor", "instrumentation", "EpisodeTracker.class");
    Files.createDirectories(target.getParent());
    try (JarFile j = new JarFile(jar);
         InputStream in = j.getInputStream(j.getEntry("zor/instrumentation/EpisodeTracker.class"))) {
      out("copied-at " + System.nanoTime());
      Files.copy(in, target, StandardCopyOption.REPLACE_EXISTING);
    }
    Thread.sleep(700);
  }

  static long cpuTicks() throws Exception {
    String stat = Files.readString(Path.of("/proc/self/stat"));
    String[] f = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
    return Long.parseLong(f[11]) + Long.parseLong(f[12]);  // utime + stime
  }

  /** No tracker class ever: measures the process's CPU time over an idle window. */
  static void neverClass(String ms) throws Exception {
    Thread.sleep(300);
    long before = cpuTicks();
    Thread.sleep(Long.parseLong(ms));
    out("cpu-ticks " + (cpuTicks() - before));
  }
}
