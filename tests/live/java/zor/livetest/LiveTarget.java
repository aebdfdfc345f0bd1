package zor.livetest;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.locks.LockSupport;
import zor.instrumentation.EpisodeTracker;
import zor.profiler.java.NativeSampling;

/**
 * Target program of the live-profiling tests: programs that run while the agent is attached to
 * them or while their trace is read. The first argument picks what it does; it prints "key value"
 * lines on standard output that the tests read, each time read on the monotonic clock
 * (System.nanoTime), the clock of the trace.
 */
public final class LiveTarget {
  static volatile long sink;

  public static void main(String[] args) throws Exception {
    out("pid " + ProcessHandle.current().pid());
    switch (args[0]) {
      case "attached" -> attached(args[1], Long.parseLong(args[2]), args[3]);
      case "quiet" -> quiet(args[1], Long.parseLong(args[2]));
      case "ready-after" -> readyAfter(Long.parseLong(args[1]));
      case "steady" -> steady(Long.parseLong(args[1]));
      default -> throw new IllegalArgumentException(args[0]);
    }
  }

  static void out(String s) {
    System.out.println(s);
    System.out.flush();
  }

  /** A thread that spins in a method of a known name, so the tests can find it in the trace. */
  static void startMarker() {
    Thread t = new Thread(LiveTarget::liveMarker, "live-marker");
    t.setDaemon(true);
    t.start();
  }

  /** Arithmetic without calls, so that the samples of this thread stop in this method itself. */
  static void liveMarker() {
    long x = 1;
    for (;;) {
      x = x * 6364136223846793005L + 1442695040888963407L;
      if ((x & 0xFFFF) == 0) sink = x;
    }
  }

  /** A thread that parks for ever: the whole program does next to nothing. */
  static void startSleeper() {
    Thread t = new Thread(() -> {
      for (;;) LockSupport.parkNanos(1_000_000_000L);
    }, "live-sleeper");
    t.setDaemon(true);
    t.start();
  }

  /**
   * Runs without the agent until it is attached (the trace file appears), goes on for ms, then
   * leaves by one of the JVM's exit paths.
   */
  static void attached(String trace, long ms, String how) throws Exception {
    startMarker();
    out("ready");
    long deadline = System.nanoTime() + 60_000_000_000L;
    while (!Files.exists(Path.of(trace)) && System.nanoTime() < deadline) Thread.sleep(5);
    out("file-at " + System.nanoTime());
    out("agent-loaded " + NativeSampling.isAgentLoaded());
    try (var e = EpisodeTracker.begin("after-attach")) {
      Thread.sleep(ms);
    }
    out("exit-at " + System.nanoTime());
    switch (how) {
      case "return" -> {}
      case "system" -> System.exit(3);
      case "halt" -> Runtime.getRuntime().halt(5);
      case "uncaught" -> throw new IllegalStateException("boom");
      case "signal" -> {
        out("signal-me");
        Thread.sleep(60_000);
      }
      default -> throw new IllegalArgumentException(how);
    }
  }

  /** Whole chunks at the start of a file (a 4-byte big-endian length, then that many bytes). */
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

  /** Does next to nothing for ms, and says when each whole chunk appeared in the trace file. */
  static void quiet(String trace, long ms) throws Exception {
    startSleeper();
    out("ready");
    Path p = Path.of(trace);
    long end = System.nanoTime() + ms * 1_000_000L;
    int seen = 0;
    while (System.nanoTime() < end) {
      Thread.sleep(10);
      int n = Files.exists(p) ? wholeChunks(Files.readAllBytes(p)) : 0;
      for (; seen < n; seen++) out("chunk-" + seen + "-at " + System.nanoTime());
    }
    out("chunks " + seen);
  }

  /** Samples for ms, says "ready", and waits to be killed. */
  static void readyAfter(long ms) throws Exception {
    startMarker();
    Thread.sleep(ms);
    out("ready");
    Thread.sleep(120_000);
  }

  /** Busy for ms, in episodes of 200 ms, then returns. */
  static void steady(long ms) throws Exception {
    startMarker();
    out("ready");
    long end = System.nanoTime() + ms * 1_000_000L;
    for (int i = 0; System.nanoTime() < end; i++) {
      try (var e = EpisodeTracker.begin("step-" + (i % 3))) {
        Thread.sleep(200);
      }
    }
  }
}
