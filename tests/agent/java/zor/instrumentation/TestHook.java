package zor.instrumentation;

/** A frame of a class in the instrumentation package, put at the bottom of a test thread's stack. */
public final class TestHook {
  private TestHook() {}

  public static void run(Runnable body) {
    body.run();
  }
}
