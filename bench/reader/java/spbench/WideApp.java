package spbench;

/**
 * Many threads with deep, varied stacks, for a large trace from the real agent
 * in a few seconds: workers recurse to a depth that changes from call to call
 * and burn CPU, sleep or wait at the bottom. Argument: run time in seconds.
 */
public final class WideApp {
  static volatile long sink;
  static volatile boolean running = true;

  static long descend(int depth, int kind, long seed) throws InterruptedException {
    if (depth > 0) return descend(depth - 1, kind, seed * 6364136223846793005L + 1) + 1;
    switch (kind) {
      case 0: {
        long x = seed;
        for (int i = 0; i < 20_000; i++) x ^= (x << 13) ^ (x >>> 7) ^ i;
        return x;
      }
      case 1:
        Thread.sleep(1);
        return 0;
      default:
        synchronized (WideApp.class) {
          WideApp.class.wait(1);
        }
        return 0;
    }
  }

  public static void main(String[] args) throws Exception {
    double seconds = args.length > 0 ? Double.parseDouble(args[0]) : 5;
    Thread[] threads = new Thread[48];
    for (int t = 0; t < threads.length; t++) {
      final int id = t;
      threads[t] = new Thread(() -> {
        long seed = id;
        try {
          while (running) {
            seed = seed * 2862933555777941757L + 3037000493L;
            sink += descend(20 + (int) ((seed >>> 33) % 60), id % 3, seed);
          }
        } catch (InterruptedException e) {
          // done
        }
      }, "wide-" + (id % 3 == 0 ? "cpu" : id % 3 == 1 ? "sleep" : "wait") + "-" + id);
      threads[t].start();
    }
    Thread.sleep((long) (seconds * 1000));
    running = false;
    for (Thread t : threads) t.join();
  }
}
