package zor.instrumentation;

/**
 * A tracker that lacks stackDepth, outputNuboTrace and currentThreadID, and whose
 * outputTraceDirectory and threadName are null: the agent must fall back to its defaults.
 */
public final class EpisodeTracker {
  public static int samplingRatio = 1000;
  public static String outputTraceDirectory = null;
  public static volatile String threadName = null;

  private EpisodeTracker() {}
}
