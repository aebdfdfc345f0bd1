package zor.profiler.java;

/** Tells Java code whether the sampling agent is loaded into this JVM. */
public final class NativeSampling {
  private NativeSampling() {}

  /** Implemented by libsamplingprofiler.so; does nothing. */
  public static native void testPresenceNative();

  /** True when the agent library is loaded (its native method is found). */
  public static boolean isAgentLoaded() {
    try {
      testPresenceNative();
      return true;
    } catch (UnsatisfiedLinkError e) {
      return false;
    }
  }
}
