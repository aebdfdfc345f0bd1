package hardening;

import static java.lang.foreign.ValueLayout.ADDRESS;
import static java.lang.foreign.ValueLayout.JAVA_INT;
import static java.lang.foreign.ValueLayout.JAVA_LONG;

import java.lang.foreign.Arena;
import java.lang.foreign.FunctionDescriptor;
import java.lang.foreign.Linker;
import java.lang.foreign.MemorySegment;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.LockSupport;

/**
 * Virtual threads at scale, for the hardening suite (JDK 21 and later):
 *   parking N SPIN SECONDS   N virtual threads that park for 50-500 ms and wake a random other one,
 *                            beside SPIN CPU-bound virtual threads
 *   pinned P SECONDS         P virtual threads pinned to their carriers by a native frame: each sorts
 *                            through libc's qsort, whose comparator (an upcall) spins and parks
 *   churn SECONDS MIN        short virtual threads started and joined in batches of 10,000 every
 *                            100 ms for SECONDS, and until at least MIN have run
 *   exit MODE                a virtual-thread load, then one exit path: return | exit-main |
 *                            exit-thread (System.exit from a virtual thread) | halt | uncaught | signal
 * Prints READY once the load runs, STOPPING as it ends, DONE at the end, and "EXIT_AT <System.nanoTime()>"
 * before an exit.
 */
public final class VirtualScale {
  private VirtualScale() {}

  static volatile boolean stop;
  static volatile long sink;
  static final AtomicLong count = new AtomicLong();
  // Counted down by each CPU-bound thread once it runs: READY waits for them, since they queue
  // behind the start of 100,000 others.
  static CountDownLatch running = new CountDownLatch(0);

  static void out(String s) {
    System.out.println(s);
    System.out.flush();
  }

  static void vtSpin() {
    running.countDown();
    long x = 1;
    while (!stop) {
      for (int i = 0; i < 100_000; i++) x = x * 6364136223846793005L + 1442695040888963407L;
      sink = x;
    }
  }

  static void vtPark(Thread[] all) {
    ThreadLocalRandom r = ThreadLocalRandom.current();
    while (!stop) {
      LockSupport.parkNanos(r.nextLong(50_000_000L, 500_000_000L));
      LockSupport.unpark(all[r.nextInt(all.length)]);
      count.incrementAndGet();
    }
  }

  static List<Thread> parking(int n, int spin) {
    Thread[] all = new Thread[n];
    Thread.Builder b = Thread.ofVirtual().name("vt-park-", 0);
    for (int i = 0; i < n; i++) all[i] = b.unstarted(() -> vtPark(all));
    List<Thread> threads = new ArrayList<>(List.of(all));
    running = new CountDownLatch(spin);
    for (Thread t : all) t.start();
    for (int i = 0; i < spin; i++) threads.add(Thread.ofVirtual().start(VirtualScale::vtSpin));
    return threads;
  }

  // The comparator qsort calls back: CPU-bound, and every tenth call parks while pinned.
  static int vtPinnedCompare(MemorySegment a, MemorySegment b) {
    long x = 3;
    for (int i = 0; i < 2_000_000; i++) x = x * 2862933555777941757L + 3037000493L;
    sink = x;
    if (count.incrementAndGet() % 10 == 0) LockSupport.parkNanos(1_000_000L);
    return Integer.compare(a.get(JAVA_INT, 0), b.get(JAVA_INT, 0));
  }

  static void vtPinnedSort(MethodHandle qsort, MemorySegment cmp) {
    running.countDown();
    try (Arena arena = Arena.ofConfined()) {
      MemorySegment array = arena.allocate(JAVA_INT, 8);
      while (!stop) {
        for (int i = 0; i < 8; i++) array.setAtIndex(JAVA_INT, i, 8 - i);
        qsort.invokeExact(array, 8L, 4L, cmp);
      }
    } catch (Throwable e) {
      throw new IllegalStateException(e);
    }
  }

  @SuppressWarnings("restricted")  // the native frame is the point: it pins the thread
  static List<Thread> pinned(int p) throws Exception {
    Linker linker = Linker.nativeLinker();
    MethodHandle qsort = linker.downcallHandle(linker.defaultLookup().find("qsort").orElseThrow(),
        FunctionDescriptor.ofVoid(ADDRESS, JAVA_LONG, JAVA_LONG, ADDRESS));
    MethodHandle compare = MethodHandles.lookup().findStatic(VirtualScale.class, "vtPinnedCompare",
        MethodType.methodType(int.class, MemorySegment.class, MemorySegment.class));
    MemorySegment cmp = linker.upcallStub(compare,
        FunctionDescriptor.of(JAVA_INT, ADDRESS.withTargetLayout(JAVA_INT), ADDRESS.withTargetLayout(JAVA_INT)),
        Arena.global());
    List<Thread> threads = new ArrayList<>();
    running = new CountDownLatch(p);
    for (int i = 0; i < p; i++) threads.add(Thread.ofVirtual().start(() -> vtPinnedSort(qsort, cmp)));
    return threads;
  }

  static void vtShort() {
    sink += ThreadLocalRandom.current().nextInt(1000);
  }

  static void churn(double seconds, long min) throws Exception {
    long end = System.nanoTime() + (long) (seconds * 1e9);
    out("READY");
    long created = 0;
    Thread[] batch = new Thread[10_000];
    // At most about 100,000 a second: a steady churn, not a benchmark of thread creation.
    while (System.nanoTime() < end || created < min) {
      for (int i = 0; i < batch.length; i++) batch[i] = Thread.startVirtualThread(VirtualScale::vtShort);
      for (Thread t : batch) t.join();
      created += batch.length;
      Thread.sleep(100);
    }
    out("CREATED " + created);
  }

  static void finish(List<Thread> threads, double seconds) throws Exception {
    running.await();
    out("READY");
    Thread.sleep((long) (seconds * 1000));
    out("STOPPING");
    stop = true;
    for (Thread t : threads) LockSupport.unpark(t);
    for (Thread t : threads) t.join();
    out("COUNT " + count.get());
  }

  static void exit(String mode) throws Exception {
    parking(1000, 2);  // half the carriers of the suite, so the exiting thread gets one
    Thread.sleep(400);
    switch (mode) {
      case "return" -> out("EXIT_AT " + System.nanoTime());
      case "exit-main" -> {
        out("EXIT_AT " + System.nanoTime());
        System.exit(3);
      }
      case "exit-thread" -> {
        Thread.ofVirtual().start(() -> {
          out("EXIT_AT " + System.nanoTime());
          System.exit(4);
        });
        Thread.sleep(Long.MAX_VALUE);
      }
      case "halt" -> {
        out("EXIT_AT " + System.nanoTime());
        Runtime.getRuntime().halt(5);
      }
      case "uncaught" -> {
        out("EXIT_AT " + System.nanoTime());
        throw new IllegalStateException("hardening: uncaught on purpose");
      }
      case "signal" -> {
        out("READY");
        Thread.sleep(Long.MAX_VALUE);
      }
      default -> throw new IllegalArgumentException(mode);
    }
  }

  public static void main(String[] args) throws Exception {
    switch (args[0]) {
      case "parking" -> finish(parking(Integer.parseInt(args[1]), Integer.parseInt(args[2])),
          Double.parseDouble(args[3]));
      case "pinned" -> finish(pinned(Integer.parseInt(args[1])), Double.parseDouble(args[2]));
      case "churn" -> churn(Double.parseDouble(args[1]), Long.parseLong(args[2]));
      case "exit" -> exit(args[1]);
      default -> throw new IllegalArgumentException(args[0]);
    }
    if (!args[0].equals("exit")) out("DONE");
  }
}
