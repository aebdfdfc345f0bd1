package hardening;

/** Defined again and again as a hidden class by Unload; never loaded under its own name. */
public final class HiddenWork {
    private HiddenWork() {}

    public static long hiddenWork(int depth, long micros) {
        return hiddenRecurse(depth, micros);
    }

    static long hiddenRecurse(int depth, long micros) {
        if (depth > 0) return hiddenRecurse(depth - 1, micros) + 1;
        return hiddenLeaf(micros);
    }

    static long hiddenLeaf(long micros) {
        long end = System.nanoTime() + micros * 1000L;
        long acc = 5;
        while (System.nanoTime() < end) {
            for (int i = 0; i < 100; i++) acc = acc * 3202034522624059733L + 4354685564936845319L;
        }
        return acc;
    }
}
