package hardening;

import java.util.ArrayList;
import java.util.List;

/**
 * Thread names and tracker names that stress the record format:
 *   names SECONDS   empty, 10,000-byte ASCII, long non-ASCII (with characters outside the BMP),
 *                   short non-ASCII and plain names, on threads and as the tracker's threadName
 *   tabs SECONDS    first half: names with tabs and line feeds (one spells out a sample record);
 *                   second half: those threads gone, tracker name "after", one thread "after-worker"
 */
public final class Names {
    static volatile long sink;

    static String repeat(String unit, int minBytes) {
        StringBuilder sb = new StringBuilder();
        int bytes = 0;
        int unitBytes = mutf8Length(unit);
        while (bytes < minBytes) {
            sb.append(unit);
            bytes += unitBytes;
        }
        return sb.toString();
    }

    static int mutf8Length(String s) {
        int n = 0;
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            n += (c != 0 && c < 0x80) ? 1 : (c < 0x800 ? 2 : 3);
        }
        return n;
    }

    /** The names of mode "names"; the harness builds the same list. */
    static List<String> strangeNames() {
        List<String> names = new ArrayList<>();
        names.add("");
        names.add("L".repeat(10000));
        for (int k = 0; k < 6; k++) names.add("x".repeat(k) + repeat("\u00e9\u65e5\ud83d\ude00", 10000));
        names.add("\u00f1-\u65e5\u672c-\ud83d\ude00-\ud834\udd1e");
        names.add("names-plain");
        return names;
    }

    public static void main(String[] args) throws Exception {
        String mode = args[0];
        double seconds = Double.parseDouble(args[1]);
        if (mode.equals("names")) {
            List<String> names = strangeNames();
            List<Thread> threads = new ArrayList<>();
            for (String n : names) threads.add(start(n));
            Util.out("READY");
            long end = System.nanoTime() + (long) (seconds * 1e9);
            for (long e = 0; System.nanoTime() < end; e++) {
                Util.episode(e, names.get((int) (e % names.size())));
                Util.sleepMillis(7);
            }
            Util.stop = true;
            for (Thread t : threads) t.join();
        } else if (mode.equals("tabs")) {
            String[] names = {"tab\there", "lf\nhere", "both\t\n\tx", "\n", "forge\n#\t1\t2\tforged\t0\t3\n@\t1"};
            List<Thread> threads = new ArrayList<>();
            for (String n : names) threads.add(start(n));
            Util.episode(1, "trk\tname\nx");
            Util.out("READY");
            Util.sleepMillis((long) (seconds * 500));
            Util.stop = true;
            for (Thread t : threads) t.join();
            Util.stop = false;
            Util.episode(2, "after");
            Thread after = new Thread(Names::afterWorkerSpin, "after-worker");
            after.start();
            Util.out("PHASE2");
            Util.sleepMillis((long) (seconds * 500));
            Util.stop = true;
            after.join();
        } else {
            throw new IllegalArgumentException(mode);
        }
        Util.out("DONE");
    }

    static Thread start(String name) {
        Thread t = new Thread(Names::namesIdle, name);
        t.start();
        return t;
    }

    static void namesIdle() {
        while (!Util.stop) {
            sink += Util.spin(100);
            Util.sleepMillis(2);
        }
    }

    static void afterWorkerSpin() {
        while (!Util.stop) sink += Util.spin(1000);
    }
}
