package hardening;

/**
 * The CPU-bound application of the one-CPU case: the main thread alone runs small units of work
 * (formatting and hashing numbers, about 40 frames deep) and counts them over a measured window.
 *   Cpu WARMUP_SECONDS MEASURE_SECONDS
 * Prints "MEASURE" when the window starts and "DONE ops=N nanos=T" when it ends, so that the
 * harness can read the threads' processor times over the same window, then waits for a line on
 * standard input before it exits.
 */
public final class Cpu {
    private Cpu() {}

    public static void main(String[] args) throws Exception {
        double warmup = Double.parseDouble(args[0]);
        double measure = Double.parseDouble(args[1]);
        Util.episode(1, "cpu");
        long x = 1;
        long end = System.nanoTime() + (long) (warmup * 1e9);
        while (System.nanoTime() < end) x = cpuDescend(40, x);
        Util.out("MEASURE");
        long t0 = System.nanoTime();
        long stopAt = t0 + (long) (measure * 1e9);
        long ops = 0;
        long now;
        while ((now = System.nanoTime()) < stopAt) {
            for (int k = 0; k < 16; k++) x = cpuDescend(40, x);
            ops += 16;
        }
        Util.out("DONE ops=" + ops + " nanos=" + (now - t0) + " sink=" + (x != 1));
        Util.runFor(0);
    }

    static long cpuDescend(int depth, long x) {
        if (depth > 0) return cpuDescend(depth - 1, x) + 1;
        return cpuUnit(x);
    }

    static long cpuUnit(long x) {
        long h = x;
        for (int i = 0; i < 20; i++) {
            String s = Long.toString(h * 31 + i);
            h = h * 131 + s.hashCode();
        }
        return h;
    }
}
