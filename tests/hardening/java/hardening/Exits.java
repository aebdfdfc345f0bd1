package hardening;

/**
 * Leaves the JVM by one of its exit paths while daemon workers run and the tracker changes:
 *   return | exit-main | exit-thread | halt | uncaught | signal
 * Before the exit it prints "EXIT_AT <System.nanoTime()>" (the same clock as CLOCK_MONOTONIC), so
 * the harness can time the exit itself; in mode signal it prints "READY" and waits for SIGTERM or SIGINT.
 * Optional arguments: the milliseconds to run before the exit (400), and a number of extra threads
 * parked 200 frames deep (0), which make every sampling pass long enough for the exit to land in one.
 */
public final class Exits {
    static volatile long sink;

    public static void main(String[] args) throws Exception {
        String mode = args[0];
        long runMillis = args.length > 1 ? Long.parseLong(args[1]) : 400;
        int deep = args.length > 2 ? Integer.parseInt(args[2]) : 0;
        for (int i = 0; i < deep; i++) {
            Thread t = new Thread(() -> exitParkDeep(200), "exit-deep-" + i);
            t.setDaemon(true);
            t.start();
        }
        for (int i = 0; i < 4; i++) {
            final int id = i;
            Thread t = new Thread(() -> exitWorker(id, 8 + id * 3), "exit-worker-" + i);
            t.setDaemon(true);
            t.start();
        }
        Thread episodes = new Thread(() -> {
            for (long e = 0; ; e++) {
                Util.episode(e, "exit-episode-" + e);
                Util.sleepMillis(3);
            }
        }, "exit-episodes");
        episodes.setDaemon(true);
        episodes.start();
        Util.sleepMillis(runMillis);
        switch (mode) {
            case "return" -> {
                Util.out("EXIT_AT " + System.nanoTime());
            }
            case "exit-main" -> {
                Util.out("EXIT_AT " + System.nanoTime());
                System.exit(3);
            }
            case "exit-thread" -> {
                Thread exiter = new Thread(() -> {
                    Util.out("EXIT_AT " + System.nanoTime());
                    System.exit(4);
                }, "exiter");
                exiter.start();
                Thread.sleep(Long.MAX_VALUE);
            }
            case "halt" -> {
                Util.out("EXIT_AT " + System.nanoTime());
                Runtime.getRuntime().halt(5);
            }
            case "uncaught" -> {
                Util.out("EXIT_AT " + System.nanoTime());
                throw new IllegalStateException("hardening: uncaught on purpose");
            }
            case "signal" -> {
                Util.out("READY");
                Thread.sleep(Long.MAX_VALUE);
            }
            default -> throw new IllegalArgumentException(mode);
        }
    }

    static void exitParkDeep(int depth) {
        if (depth > 0) {
            exitParkDeep(depth - 1);
            return;
        }
        java.util.concurrent.locks.LockSupport.park();
    }

    static void exitWorker(int id, int depth) {
        if (depth > 0) {
            exitWorker(id, depth - 1);
            return;
        }
        while (true) {
            sink += Util.spin(200);
            Util.sleepMillis(1);
        }
    }
}
