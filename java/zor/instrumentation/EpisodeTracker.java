package zor.instrumentation;

/**
 * The tracker that the sampling agent reads.
 *
 * <p>The agent binds this class once (which initialises it) and reads five settings from it:
 * <ul>
 *   <li>{@link #stackDepth}: frames written per thread stack, from the system property
 *       {@code zor.profiler.stackDepth}, default 128;</li>
 *   <li>{@link #samplingRatio}: exclusive upper bound, in microseconds, of the random pause before
 *       each sample, from {@code zor.profiler.samplingRatio}, default 20000 (a mean pause of about
 *       10 ms);</li>
 *   <li>{@link #outputTraceDirectory}: prefix of the trace file path, from
 *       {@code zor.profiler.outputTraceDirectory}, default "" (the working directory). The agent
 *       joins it to the file name without a separator, so a value that names an existing directory
 *       gets a "/" added here when it has none; any other value is the start of the path;</li>
 *   <li>{@link #outputNuboTrace}: the trace file is named after this value less its last ten
 *       characters, followed by "samplingOutput.txt"; from {@code zor.profiler.outputNuboTrace},
 *       default "PID-nubo.trace", which gives "PID-samplingOutput.txt" so that runs never
 *       overwrite each other's traces;</li>
 *   <li>{@link #flushSeconds}: the agent also writes out what it has sampled once this many seconds
 *       have passed since its last write, so that a running program's trace is readable within
 *       seconds and a crash loses at most about this much; from {@code zor.profiler.flushSeconds},
 *       default 5; 0 or less: only when its buffer is full (about 10 MB of text).</li>
 * </ul>
 * At every sample it also records {@link #currentThreadID} and {@link #threadName}, which mark the
 * episode in progress; set them with {@link #begin(String)} and {@link Episode#close()}.
 */
public final class EpisodeTracker {
  public static final String STACK_DEPTH_PROPERTY = "zor.profiler.stackDepth";
  public static final String SAMPLING_RATIO_PROPERTY = "zor.profiler.samplingRatio";
  public static final String OUTPUT_DIRECTORY_PROPERTY = "zor.profiler.outputTraceDirectory";
  public static final String OUTPUT_NUBO_TRACE_PROPERTY = "zor.profiler.outputNuboTrace";
  public static final String FLUSH_SECONDS_PROPERTY = "zor.profiler.flushSeconds";

  public static int stackDepth = intProperty(STACK_DEPTH_PROPERTY, 128);
  public static int samplingRatio = intProperty(SAMPLING_RATIO_PROPERTY, 20000);
  public static String outputTraceDirectory =
      directoryProperty(System.getProperty(OUTPUT_DIRECTORY_PROPERTY, ""));
  public static String outputNuboTrace =
      System.getProperty(OUTPUT_NUBO_TRACE_PROPERTY, ProcessHandle.current().pid() + "-nubo.trace");
  public static int flushSeconds = intProperty(FLUSH_SECONDS_PROPERTY, 5);

  /** Identifier of the thread whose episode is in progress, or -1. */
  public static volatile long currentThreadID = -1;
  /** Name of the episode in progress, or "". */
  public static volatile String threadName = "";

  private EpisodeTracker() {}

  /**
   * The directory setting as given, with a "/" added when it names an existing directory without
   * one: the agent joins it to the file name without a separator.
   */
  static String directoryProperty(String dir) {
    if (dir.isEmpty() || dir.endsWith("/") || !new java.io.File(dir).isDirectory()) return dir;
    return dir + "/";
  }

  private static int intProperty(String name, int fallback) {
    String value = System.getProperty(name);
    if (value == null) return fallback;
    try {
      return Integer.parseInt(value.trim());
    } catch (NumberFormatException e) {
      System.err.println("ERROR: system property " + name + "=" + value + " is not an int, using " + fallback);
      return fallback;
    }
  }

  /** Path of the trace file that the agent writes with the current settings. */
  public static String traceFilePath() {
    String nubo = outputNuboTrace == null ? "" : outputNuboTrace;
    byte[] bytes = nubo.getBytes(java.nio.charset.StandardCharsets.UTF_8);
    String keep = bytes.length > 10
        ? new String(bytes, 0, bytes.length - 10, java.nio.charset.StandardCharsets.UTF_8) : "";
    return (outputTraceDirectory == null ? "" : outputTraceDirectory) + keep + "samplingOutput.txt";
  }

  /** Marks the start of an episode named {@code name} on the calling thread. */
  public static Episode begin(String name) {
    Episode previous = new Episode(currentThreadID, threadName);
    threadName = name == null ? "" : name;
    currentThreadID = Thread.currentThread().getId();
    return previous;
  }

  /** An episode in progress; closing it restores the episode that was in progress before. */
  public static final class Episode implements AutoCloseable {
    private final long previousThreadID;
    private final String previousName;

    private Episode(long previousThreadID, String previousName) {
      this.previousThreadID = previousThreadID;
      this.previousName = previousName;
    }

    @Override
    public void close() {
      threadName = previousName;
      currentThreadID = previousThreadID;
    }
  }
}
