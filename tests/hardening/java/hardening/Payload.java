package hardening;

/**
 * Loaded only by throwaway class loaders of Unload, never by the application loader: every copy is
 * a distinct class that becomes garbage, so its methods come and go while the agent samples.
 */
public final class Payload {
    private Payload() {}

    public static long payloadEnter(int depth, long micros) {
        return payloadRecurse(depth, micros);
    }

    static long payloadRecurse(int depth, long micros) {
        if (depth > 0) return payloadRecurse(depth - 1, micros) + 1;
        return payloadLeaf(micros);
    }

    static long payloadLeaf(long micros) {
        long end = System.nanoTime() + micros * 1000L;
        long acc = 3;
        while (System.nanoTime() < end) {
            for (int i = 0; i < 100; i++) acc = acc * 2862933555777941757L + 3037000493L;
        }
        return acc;
    }
}
