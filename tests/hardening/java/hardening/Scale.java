package hardening;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Scale and churn targets:
 *   threads N DEPTH SECONDS   N live threads, each DEPTH frames deep in scaleDescend; one in fifty spins
 *   churn SECONDS             threads started and ended at a high rate by four spawners
 *   recurse DEPTH SECONDS     one thread DEPTH frames deep in deepRecurse
 *   depth1 DEPTH SECONDS      two threads DEPTH frames deep in plainRecurse, one of them started as a
 *                             zor.instrumentation thread so that only its outermost frame is instrumentation
 * SECONDS <= 0 runs until a line arrives on standard input.
 */
public final class Scale {
    private static final AtomicLong sink = new AtomicLong();

    public static void main(String[] args) throws Exception {
        String mode = args[0];
        Util.episode(1, "scale-" + mode);
        switch (mode) {
            case "threads" -> threads(Integer.parseInt(args[1]), Integer.parseInt(args[2]), Double.parseDouble(args[3]));
            case "churn" -> churn(Double.parseDouble(args[1]));
            case "recurse" -> recurse(Integer.parseInt(args[1]), Double.parseDouble(args[2]));
            case "depth1" -> depth1(Integer.parseInt(args[1]), Double.parseDouble(args[2]));
            default -> throw new IllegalArgumentException(mode);
        }
    }

    static void threads(int n, int depth, double seconds) throws Exception {
        List<Thread> all = new ArrayList<>();
        java.util.concurrent.CountDownLatch ready = new java.util.concurrent.CountDownLatch(n);
        for (int i = 0; i < n; i++) {
            final boolean busy = i % 50 == 0;
            Thread t = new Thread(null, () -> scaleDescend(depth, busy, ready), "hw-" + i, 16L << 20);
            t.setDaemon(true);
            t.start();
            all.add(t);
        }
        ready.await();
        Util.out("READY " + n);
        Util.runFor(seconds);
        Util.stop = true;
        for (Thread t : all) t.join();
        Util.out("DONE threads=" + n + " sink=" + (sink.get() != 1));
    }

    static void scaleDescend(int depth, boolean busy, java.util.concurrent.CountDownLatch ready) {
        if (depth > 0) {
            scaleDescend(depth - 1, busy, ready);
            return;
        }
        ready.countDown();
        while (!Util.stop) {
            if (busy) {
                sink.addAndGet(scaleSpin());
                Util.sleepMillis(2);
            } else {
                scaleIdle();
            }
        }
    }

    private static final Object idle = new Object();

    /** Waits with few wake-ups, so that a thousand threads cost the machine little. */
    static void scaleIdle() {
        synchronized (idle) {
            try {
                idle.wait(100);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }

    static long scaleSpin() {
        return Util.spin(200);
    }

    static void churn(double seconds) throws Exception {
        AtomicLong started = new AtomicLong();
        List<Thread> spawners = new ArrayList<>();
        for (int s = 0; s < 4; s++) {
            final int sid = s;
            Thread sp = new Thread(() -> {
                long k = 0;
                while (!Util.stop) {
                    Thread[] batch = new Thread[25];
                    for (int b = 0; b < batch.length; b++) {
                        batch[b] = new Thread(() -> churnBody(6), "churn-" + sid + "-" + (k++));
                        batch[b].start();
                        started.incrementAndGet();
                    }
                    for (Thread t : batch) {
                        try {
                            t.join();
                        } catch (InterruptedException e) {
                            return;
                        }
                    }
                }
            }, "spawner-" + s);
            sp.start();
            spawners.add(sp);
        }
        Util.out("READY");
        Util.runFor(seconds);
        Util.stop = true;
        for (Thread t : spawners) t.join();
        Util.out("DONE started=" + started.get());
    }

    static void churnBody(int depth) {
        if (depth > 0) {
            churnBody(depth - 1);
            return;
        }
        sink.addAndGet(Util.spin(40));
    }

    static void recurse(int depth, double seconds) throws Exception {
        Thread t = new Thread(null, () -> deepRecurse(depth), "deep", 512L << 20);
        t.start();
        Util.out("READY");
        Util.runFor(seconds);
        Util.stop = true;
        t.join();
        Util.out("DONE depth=" + depth);
    }

    static void deepRecurse(int depth) {
        if (depth > 1) {
            deepRecurse(depth - 1);
            return;
        }
        while (!Util.stop) {
            sink.addAndGet(Util.spin(500));
            Util.sleepMillis(1);
        }
    }

    static void depth1(int depth, double seconds) throws Exception {
        Thread instr = new zor.instrumentation.HardeningRootThread("instr-outer", 512L << 20, () -> plainRecurse(depth));
        Thread plain = new Thread(null, () -> plainRecurse(depth), "plain-outer", 512L << 20);
        instr.start();
        plain.start();
        Util.out("READY");
        Util.runFor(seconds);
        Util.stop = true;
        instr.join();
        plain.join();
        Util.out("DONE depth=" + depth);
    }

    static void plainRecurse(int depth) {
        if (depth > 1) {
            plainRecurse(depth - 1);
            return;
        }
        while (!Util.stop) {
            sink.addAndGet(Util.spin(300));
            Util.sleepMillis(2);
        }
    }
}
