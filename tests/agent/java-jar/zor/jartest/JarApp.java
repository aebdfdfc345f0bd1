package zor.jartest;

/**
 * An application started with -jar, whose class path is its own jar alone: it knows nothing of
 * the tracker. It runs a busy thread "jar-worker" for the milliseconds given, then returns.
 */
public final class JarApp {
  static volatile long sink;
  static volatile boolean stop;

  private JarApp() {}

  public static void main(String[] args) throws Exception {
    System.out.println("pid " + ProcessHandle.current().pid());
    Thread worker = new Thread(() -> {
      long x = 0;
      while (!stop) x += Long.toString(x).hashCode();
      sink = x;
    }, "jar-worker");
    worker.start();
    Thread.sleep(Long.parseLong(args[0]));
    stop = true;
    worker.join();
    System.out.println("done");
  }
}
