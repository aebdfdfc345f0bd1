package hardening;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ArrayBlockingQueue;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * A long-running mix of 200 threads, a few cores' worth of work in all, in every state the sampler reports (running, blocked on
 * monitors, parked, sleeping), allocating, with a trickle of short-lived threads and a tracker
 * episode that changes every few milliseconds. Usage: Soak SECONDS.
 */
public final class Soak {
    static volatile long sink;
    static final Object[] locks = new Object[8];

    public static void main(String[] args) throws Exception {
        double seconds = Double.parseDouble(args[0]);
        for (int i = 0; i < locks.length; i++) locks[i] = new Object();
        BlockingQueue<Integer> queue = new ArrayBlockingQueue<>(16);
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < 60; i++) {
            final int depth = 5 + i % 30;
            threads.add(new Thread(() -> soakCpu(depth), "soak-cpu-" + i));
        }
        for (int i = 0; i < 40; i++) threads.add(new Thread(Soak::soakAlloc, "soak-alloc-" + i));
        for (int i = 0; i < 40; i++) {
            final Object lock = locks[i % locks.length];
            threads.add(new Thread(() -> soakLock(lock), "soak-lock-" + i));
        }
        for (int i = 0; i < 20; i++) threads.add(new Thread(() -> soakProduce(queue), "soak-producer-" + i));
        for (int i = 0; i < 20; i++) threads.add(new Thread(() -> soakConsume(queue), "soak-consumer-" + i));
        for (int i = 0; i < 19; i++) threads.add(new Thread(Soak::soakSleep, "soak-sleep-" + i));
        threads.add(new Thread(Soak::soakChurn, "soak-churn"));
        for (Thread t : threads) {
            t.setDaemon(true);
            t.start();
        }
        Util.out("READY threads=" + threads.size());
        long end = System.nanoTime() + (long) (seconds * 1e9);
        for (long e = 0; System.nanoTime() < end; e++) {
            Util.episode(e, "soak-episode-" + (e % 1000));
            Util.sleepMillis(5);
        }
        Util.stop = true;
        Util.out("DONE");
    }

    static void soakCpu(int depth) {
        if (depth > 0) {
            soakCpu(depth - 1);
            return;
        }
        while (!Util.stop) {
            sink += Util.spin(100);
            Util.sleepMillis(5);
        }
    }

    static void soakAlloc() {
        while (!Util.stop) {
            Map<String, Integer> m = new HashMap<>();
            for (int i = 0; i < 500; i++) m.put("key-" + i, i);
            sink += m.size();
            Util.sleepMillis(10);
        }
    }

    static void soakLock(Object lock) {
        while (!Util.stop) {
            synchronized (lock) {
                sink += Util.spin(50);
                Util.sleepMillis(1);
            }
        }
    }

    static void soakProduce(BlockingQueue<Integer> q) {
        try {
            for (int i = 0; !Util.stop; i++) {
                q.offer(i, 100, TimeUnit.MILLISECONDS);
                Util.sleepMillis(3);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    static void soakConsume(BlockingQueue<Integer> q) {
        try {
            while (!Util.stop) {
                Integer v = q.poll(100, TimeUnit.MILLISECONDS);
                if (v != null) sink += v;
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    static void soakSleep() {
        while (!Util.stop) Util.sleepMillis(50);
    }

    static void soakChurn() {
        while (!Util.stop) {
            Thread t = new Thread(() -> sink += Util.spin(2000), "soak-short");
            t.start();
            try {
                t.join();
            } catch (InterruptedException e) {
                return;
            }
            Util.sleepMillis(20);
        }
    }
}
