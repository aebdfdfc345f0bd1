package zor.agenttest;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.locks.LockSupport;
import zor.instrumentation.EpisodeTracker;

/** Known stacks, long names and episodes, for the structural checks of the trace. */
final class Basic {
  private Basic() {}

  static String repeat(String s, int n) {
    return s.repeat(n);
  }

  static void run() throws Exception {
    CountDownLatch ready = new CountDownLatch(4);
    Target.deepThread("instr-deep", 200, true, ready);
    Target.deepThread("plain-deep", 200, false, ready);
    // 5 + 1200 * 2 bytes of modified UTF-8: the thread record must be cut.
    Target.deepThread("long-" + repeat("\u00e9", 1200), 3, false, ready);
    Thread longMethod = new Thread(() -> LongNames.run(ready), "long-method");
    longMethod.setDaemon(true);
    longMethod.start();
    ready.await();
    Target.out("ready");
    try (EpisodeTracker.Episode e = EpisodeTracker.begin("episode-one")) {
      Thread.sleep(400);
    }
    try (EpisodeTracker.Episode e = EpisodeTracker.begin("episode-two")) {
      Thread.sleep(400);
    }
    try (EpisodeTracker.Episode e = EpisodeTracker.begin(repeat("x", 3000))) {
      Thread.sleep(300);
    }
    Target.stop = true;
    LockSupport.parkNanos(10_000_000L);
  }
}
