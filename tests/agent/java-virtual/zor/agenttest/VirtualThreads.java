package zor.agenttest;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import zor.profiler.java.NativeSampling;

// Target programs with virtual threads, for the agent's tests on JDK 21 and
// later. Modes:
//   mixed MS   four CPU-bound virtual threads and one CPU-bound platform
//              thread for MS milliseconds
//   only MS    the work runs only in virtual threads (four of them), while
//              main waits for them
// Prints "key value" lines: done, and the work counters.
public final class VirtualThreads {
  private VirtualThreads() {}

  static volatile boolean stop;
  static volatile long sink;

  static long virtualSpin() {
    long x = 1;
    while (!stop) {
      for (int i = 0; i < 100_000; i++) x = x * 6364136223846793005L + 1442695040888963407L;
      sink = x;
    }
    return x;
  }

  static long platformSpin() {
    long x = 7;
    while (!stop) {
      for (int i = 0; i < 100_000; i++) x = x * 2862933555777941757L + 3037000493L;
      sink = x;
    }
    return x;
  }

  public static void main(String[] args) throws Exception {
    NativeSampling.isAgentLoaded();
    String mode = args[0];
    long ms = Long.parseLong(args[1]);
    Thread platform = null;
    if (mode.equals("mixed")) {
      platform = new Thread(VirtualThreads::platformSpin, "platform-spin");
      platform.start();
    }
    try (ExecutorService ex = Executors.newVirtualThreadPerTaskExecutor()) {
      List<Future<Long>> all = new ArrayList<>();
      for (int i = 0; i < 4; i++) all.add(ex.submit(VirtualThreads::virtualSpin));
      System.out.println("ready");
      Thread.sleep(ms);
      stop = true;
      for (Future<Long> f : all) f.get();
    }
    if (platform != null) platform.join();
    System.out.println("done true");
  }
}
