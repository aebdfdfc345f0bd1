package sptest;

import java.util.concurrent.CountDownLatch;
import zor.instrumentation.EpisodeTracker;

/**
 * Threads in known states for the reader's tests on real traces: a CPU burner
 * with a deep recursion (deeper than the stack depth the test sets), a
 * sleeper, a waiter, and a thread blocked on a monitor that another thread
 * holds all the time, whose name is not ASCII. The main thread runs two
 * episodes one after the other. Argument: run time in milliseconds.
 */
public final class TraceTarget {
  static volatile long sink;
  static final Object held = new Object();
  static final Object waitOn = new Object();

  static long burn(int depth) {
    if (depth > 0) return burn(depth - 1) + 1;
    long x = 0;
    for (int i = 0; i < 100_000; i++) x += (i * 31L) ^ (x >>> 3);
    return x;
  }

  public static void main(String[] args) throws Exception {
    final long millis = Long.parseLong(args[0]);
    final long deadline = System.nanoTime() + millis * 1_000_000L;
    final CountDownLatch holding = new CountDownLatch(1);

    Thread burner = new Thread(() -> {
      while (System.nanoTime() < deadline) sink += burn(40);
    }, "sp-burner");
    Thread sleeper = new Thread(() -> {
      while (System.nanoTime() < deadline) {
        try {
          Thread.sleep(5);
        } catch (InterruptedException e) {
          return;
        }
      }
    }, "sp-sleeper");
    Thread waiter = new Thread(() -> {
      synchronized (waitOn) {
        while (System.nanoTime() < deadline) {
          try {
            waitOn.wait(5);
          } catch (InterruptedException e) {
            return;
          }
        }
      }
    }, "sp-waiter");
    Thread holder = new Thread(() -> {
      synchronized (held) {
        holding.countDown();
        while (System.nanoTime() < deadline) sink += burn(1);
      }
    }, "sp-holder");
    Thread blocked = new Thread(() -> {
      synchronized (held) {
        sink++;
      }
    }, "sp-blocked-\u00e9\u6f22");

    holder.start();
    holding.await();
    for (Thread t : new Thread[] {burner, sleeper, waiter, blocked}) t.start();

    try (EpisodeTracker.Episode e = EpisodeTracker.begin("episode-one")) {
      Thread.sleep(millis / 2);
    }
    try (EpisodeTracker.Episode e = EpisodeTracker.begin("episode-two")) {
      Thread.sleep(millis / 2);
    }
    for (Thread t : new Thread[] {burner, sleeper, waiter, holder, blocked}) t.join();
  }
}
