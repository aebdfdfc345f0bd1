package zor.bench;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.locks.LockSupport;

// Workloads of the virtual-thread benchmark (JDK 21 and later).
//   handoff PAIRS WARMUP_S MEASURE_S   PAIRS pairs of virtual threads hand a turn to each other by
//                                      park/unpark; prints "handoffs-per-s X" over the measured window
//   parked N SPIN SECONDS              N virtual threads parked for the whole run and SPIN CPU-bound
//                                      ones; with N = 0 the SPIN threads are platform threads
//                                      (the anchor without virtual threads); prints "ready" once all run
public final class VirtualLoad {
  private VirtualLoad() {}

  static volatile boolean stop;
  static volatile long sink;

  static final class Pair {
    volatile int turn;  // 0: a's turn, 1: b's
    volatile Thread a, b;
    long count;  // written by a only
  }

  static void side(Pair p, int me) {
    while (!stop) {
      while (p.turn != me) {
        LockSupport.park(p);
        if (stop) return;
      }
      p.turn = 1 - me;
      if (me == 0) p.count++;
      LockSupport.unpark(me == 0 ? p.b : p.a);
    }
  }

  static long total(List<Pair> pairs) {
    long n = 0;
    for (Pair p : pairs) n += p.count;
    return n * 2;  // each round trip is two handoffs
  }

  static void handoff(int pairs, double warmup, double measure) throws Exception {
    List<Pair> all = new ArrayList<>();
    List<Thread> threads = new ArrayList<>();
    for (int i = 0; i < pairs; i++) {
      Pair p = new Pair();
      Thread.Builder b = Thread.ofVirtual();
      p.a = b.unstarted(() -> side(p, 0));
      p.b = b.unstarted(() -> side(p, 1));
      all.add(p);
      threads.add(p.a);
      threads.add(p.b);
    }
    for (Thread t : threads) t.start();
    Thread.sleep((long) (warmup * 1000));
    long n0 = total(all), t0 = System.nanoTime();
    Thread.sleep((long) (measure * 1000));
    long n1 = total(all), t1 = System.nanoTime();
    stop = true;
    for (Thread t : threads) LockSupport.unpark(t);
    for (Thread t : threads) t.join();
    System.out.printf("handoffs-per-s %.0f%n", (n1 - n0) * 1e9 / (t1 - t0));
  }

  static void spin() {
    long x = 1;
    while (!stop) {
      for (int i = 0; i < 100_000; i++) x = x * 6364136223846793005L + 1442695040888963407L;
      sink = x;
    }
  }

  static void parked(int n, int spinners, double seconds) throws Exception {
    List<Thread> threads = new ArrayList<>();
    for (int i = 0; i < n; i++) {
      threads.add(Thread.ofVirtual().start(() -> {
        while (!stop) LockSupport.park();
      }));
    }
    for (int i = 0; i < spinners; i++) {
      Thread.Builder b = n > 0 ? Thread.ofVirtual() : Thread.ofPlatform().name("spin-" + i);
      threads.add(b.start(VirtualLoad::spin));
    }
    System.out.println("ready");
    Thread.sleep((long) (seconds * 1000));
    stop = true;
    for (Thread t : threads) LockSupport.unpark(t);
    for (Thread t : threads) t.join();
    System.out.println("done true");
  }

  public static void main(String[] args) throws Exception {
    if (args[0].equals("handoff")) {
      handoff(Integer.parseInt(args[1]), Double.parseDouble(args[2]), Double.parseDouble(args[3]));
    } else {
      parked(Integer.parseInt(args[1]), Integer.parseInt(args[2]), Double.parseDouble(args[3]));
    }
  }
}
