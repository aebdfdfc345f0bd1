package hardening;

/** Small helpers shared by the target programs the hardening harness runs under the agent. */
final class Util {
    private Util() {}

    static volatile boolean stop;

    /** Marks an episode the way an application would: the tracker's two per-pass fields. */
    static void episode(long id, String name) {
        zor.instrumentation.EpisodeTracker.currentThreadID = id;
        zor.instrumentation.EpisodeTracker.threadName = name;
    }

    /** Burns roughly the given number of microseconds of CPU; the result keeps the JIT honest. */
    static long spin(long micros) {
        long end = System.nanoTime() + micros * 1000L;
        long acc = 17;
        while (System.nanoTime() < end) {
            for (int i = 0; i < 200; i++) acc = acc * 6364136223846793005L + 1442695040888963407L;
        }
        return acc;
    }

    static void sleepMillis(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** Waits until the given time has passed, or forever when seconds <= 0 until stdin has a line. */
    static void runFor(double seconds) throws Exception {
        if (seconds > 0) {
            sleepMillis((long) (seconds * 1000));
        } else {
            java.io.BufferedReader in = new java.io.BufferedReader(new java.io.InputStreamReader(System.in));
            in.readLine();
        }
    }

    static void out(String s) {
        System.out.println(s);
        System.out.flush();
    }
}
