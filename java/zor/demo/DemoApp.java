package zor.demo;

import java.security.MessageDigest;
import java.util.Arrays;
import java.util.Random;
import java.util.concurrent.CountDownLatch;
import zor.instrumentation.EpisodeTracker;
import zor.profiler.java.NativeSampling;

/**
 * A small application to profile: three worker threads with different kinds of work, each in
 * named episodes, and an idle main thread. Usage: DemoApp [seconds], default 3.
 */
public final class DemoApp {
  private static volatile boolean running = true;
  private static volatile long sink;

  public static void main(String[] args) throws Exception {
    double seconds = args.length > 0 ? Double.parseDouble(args[0]) : 3.0;
    System.out.println("agent loaded: " + NativeSampling.isAgentLoaded());
    System.out.println("trace file:   " + EpisodeTracker.traceFilePath());
    CountDownLatch done = new CountDownLatch(3);
    Thread[] workers = {
      worker("parser", done, DemoApp::parseBatch),
      worker("hasher", done, DemoApp::hashBatch),
      worker("sorter", done, DemoApp::sortBatch),
    };
    for (Thread t : workers) t.start();
    Thread.sleep((long) (seconds * 1000));
    running = false;
    done.await();
    System.out.println("done (" + sink + ")");
  }

  private interface Batch {
    void run(Random random) throws Exception;
  }

  private static Thread worker(String name, CountDownLatch done, Batch batch) {
    Thread t = new Thread(() -> {
      Random random = new Random(name.hashCode());
      try {
        while (running) {
          try (EpisodeTracker.Episode e = EpisodeTracker.begin(name + "-batch")) {
            batch.run(random);
          }
        }
      } catch (Exception e) {
        throw new RuntimeException(e);
      } finally {
        done.countDown();
      }
    }, name);
    return t;
  }

  /** Formats and parses numbers: string building and Long.parseLong. */
  static void parseBatch(Random random) {
    StringBuilder sb = new StringBuilder();
    for (int i = 0; i < 2000; i++) sb.append(random.nextInt(1_000_000)).append(',');
    long sum = 0;
    for (String s : sb.toString().split(",")) sum += parseNumber(s);
    sink += sum;
  }

  static long parseNumber(String s) {
    return Long.parseLong(s);
  }

  /** Hashes random data with SHA-256. */
  static void hashBatch(Random random) throws Exception {
    byte[] data = new byte[64 * 1024];
    random.nextBytes(data);
    MessageDigest md = MessageDigest.getInstance("SHA-256");
    for (int i = 0; i < 8; i++) data[i] = md.digest(data)[i];
    sink += data[0];
  }

  /** Sorts random arrays, recursively by halves, then merges them. */
  static void sortBatch(Random random) {
    int[] a = new int[50_000];
    for (int i = 0; i < a.length; i++) a[i] = random.nextInt();
    mergeSort(a, 0, a.length, new int[a.length]);
    sink += a[a.length / 2];
  }

  static void mergeSort(int[] a, int from, int to, int[] tmp) {
    if (to - from < 64) {
      Arrays.sort(a, from, to);
      return;
    }
    int mid = (from + to) >>> 1;
    mergeSort(a, from, mid, tmp);
    mergeSort(a, mid, to, tmp);
    int i = from, j = mid, k = from;
    while (i < mid && j < to) tmp[k++] = a[i] <= a[j] ? a[i++] : a[j++];
    while (i < mid) tmp[k++] = a[i++];
    while (j < to) tmp[k++] = a[j++];
    System.arraycopy(tmp, from, a, from, to - from);
  }
}
