package hardening;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.IntUnaryOperator;
import java.util.function.LongSupplier;

/**
 * Class churn while the agent samples: threads that load Payload through throwaway class loaders,
 * threads that define HiddenWork as hidden classes, threads that run lambdas, and a thread that
 * calls System.gc() so the dropped classes are unloaded. Usage: Unload SECONDS.
 */
public final class Unload {
    static volatile long sink;
    static final AtomicLong loaded = new AtomicLong();
    static final AtomicLong hidden = new AtomicLong();
    static final AtomicLong lambdas = new AtomicLong();

    static final class OneShotLoader extends ClassLoader {
        private final byte[] bytes;

        OneShotLoader(byte[] bytes) {
            super("one-shot", Unload.class.getClassLoader());
            this.bytes = bytes;
        }

        @Override
        protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
            if (!name.equals("hardening.Payload")) return super.loadClass(name, resolve);
            synchronized (getClassLoadingLock(name)) {
                Class<?> c = findLoadedClass(name);
                if (c == null) c = defineClass(name, bytes, 0, bytes.length);
                return c;
            }
        }
    }

    static byte[] classBytes(String name) throws Exception {
        try (var in = Unload.class.getResourceAsStream("/hardening/" + name + ".class")) {
            return in.readAllBytes();
        }
    }

    public static void main(String[] args) throws Exception {
        double seconds = Double.parseDouble(args[0]);
        byte[] payload = classBytes("Payload");
        byte[] hiddenBytes = classBytes("HiddenWork");
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < 2; i++) threads.add(new Thread(() -> stableLoaderLoop(payload), "loader-" + i));
        for (int i = 0; i < 1; i++) threads.add(new Thread(() -> stableHiddenLoop(hiddenBytes), "hidden-" + i));
        for (int i = 0; i < 1; i++) threads.add(new Thread(Unload::stableLambdaLoop, "lambda-" + i));
        threads.add(new Thread(() -> {
            while (!Util.stop) {
                System.gc();
                Util.sleepMillis(40);
            }
        }, "collector"));
        for (Thread t : threads) t.start();
        Util.out("READY");
        Util.sleepMillis((long) (seconds * 1000));
        Util.stop = true;
        for (Thread t : threads) t.join();
        Util.out("DONE loaded=" + loaded.get() + " hidden=" + hidden.get() + " lambdas=" + lambdas.get());
    }

    static void stableLoaderLoop(byte[] payload) {
        try {
            while (!Util.stop) {
                Class<?> c = new OneShotLoader(payload).loadClass("hardening.Payload");
                Method m = c.getMethod("payloadEnter", int.class, long.class);
                sink += (Long) m.invoke(null, 12, 1500L);
                loaded.incrementAndGet();
            }
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException(e);
        }
    }

    static void stableHiddenLoop(byte[] bytes) {
        try {
            while (!Util.stop) {
                MethodHandles.Lookup hl = MethodHandles.lookup().defineHiddenClass(bytes, true);
                MethodHandle mh = hl.findStatic(hl.lookupClass(), "hiddenWork",
                        MethodType.methodType(long.class, int.class, long.class));
                sink += (long) mh.invoke(10, 1500L);
                hidden.incrementAndGet();
            }
        } catch (Throwable e) {
            throw new IllegalStateException(e);
        }
    }

    static void stableLambdaLoop() {
        while (!Util.stop) {
            Runnable r = () -> lambdaBody(8);
            r.run();
            LongSupplier s = () -> lambdaSupplied(6);
            IntUnaryOperator op = x -> (int) (lambdaMapped(x) & 0xff);
            sink += s.getAsLong() + op.applyAsInt(3);
            lambdas.incrementAndGet();
        }
    }

    static void lambdaBody(int depth) {
        if (depth > 0) {
            lambdaBody(depth - 1);
            return;
        }
        sink += Util.spin(300);
    }

    static long lambdaSupplied(int depth) {
        return depth > 0 ? lambdaSupplied(depth - 1) + 1 : Util.spin(300);
    }

    static long lambdaMapped(int x) {
        return Util.spin(200) + x;
    }
}
