package zor.bench;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.LongAdder;
import java.util.concurrent.locks.LockSupport;

/**
 * CPU-bound workload for the agent benchmark: W worker threads each run small units of work
 * (hashing of formatted numbers, at a recursion depth of about 40 frames) and count them, beside
 * I idle threads parked under moderate stacks. Prints "ops_per_sec N" for the measured window.
 * Usage: Workload workers idle warmup_seconds measure_seconds
 */
public final class Workload {
  static final LongAdder ops = new LongAdder();
  static volatile boolean measuring;
  static volatile boolean stop;
  static volatile long sink;

  public static void main(String[] args) throws Exception {
    int workers = Integer.parseInt(args[0]);
    int idle = Integer.parseInt(args[1]);
    double warmup = Double.parseDouble(args[2]);
    double measure = Double.parseDouble(args[3]);
    CountDownLatch parked = new CountDownLatch(idle);
    for (int i = 0; i < idle; i++) {
      Thread t = new Thread(() -> park(30, parked), "idle-" + i);
      t.setDaemon(true);
      t.start();
    }
    parked.await();
    for (int i = 0; i < workers; i++) {
      int seed = i;
      Thread t = new Thread(() -> work(seed), "worker-" + i);
      t.setDaemon(true);
      t.start();
    }
    Thread.sleep((long) (warmup * 1000));
    ops.reset();
    long t0 = System.nanoTime();
    Thread.sleep((long) (measure * 1000));
    long n = ops.sum();
    long t1 = System.nanoTime();
    stop = true;
    System.out.println("ops_per_sec " + (long) (n * 1e9 / (t1 - t0)));
  }

  static void park(int depth, CountDownLatch parked) {
    if (depth > 0) {
      park(depth - 1, parked);
      return;
    }
    parked.countDown();
    while (!stop) LockSupport.parkNanos(100_000_000L);
  }

  static void work(int seed) {
    long x = seed;
    while (!stop) {
      x = descend(40, x);
      ops.increment();
    }
    sink = x;
  }

  static long descend(int depth, long x) {
    if (depth > 0) return descend(depth - 1, x) + 1;
    return unit(x);
  }

  static long unit(long x) {
    long h = x;
    for (int i = 0; i < 20; i++) {
      String s = Long.toString(h * 31 + i);
      h = h * 131 + s.hashCode();
    }
    return h;
  }
}
