package zor.agenttest;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.util.concurrent.CountDownLatch;
import zor.instrumentation.EpisodeTracker;

/**
 * Names that would forge records if written raw: a thread name that spells out further records,
 * an episode name with tabs and line feeds, and a method of a hidden class whose name holds a tab
 * and a line feed (legal in a class file, where a method name may hold any character but
 * {@code . ; [ / < >}).
 */
final class Forge {
  static final String THREAD_NAME = "x\t1\n%\tforged\tLevil/Forged;\n&\tfalse\n@\t1\t5h\t5\ty";
  static final String EPISODE_NAME = "ep\tone\nline\t2\n";
  static final String METHOD_NAME = "evil\tname\nx";
  static final String HIDDEN_CLASS = "zor/agenttest/Evil";

  private Forge() {}

  /** Parks until Target.stop; the hidden class's method calls it, so it sits below it. */
  public static void hold(CountDownLatch ready) {
    ready.countDown();
    while (!Target.stop) java.util.concurrent.locks.LockSupport.parkNanos(20_000_000L);
  }

  static void run() throws Exception {
    CountDownLatch ready = new CountDownLatch(2);
    Thread forged = new Thread(() -> hold(ready), THREAD_NAME);
    forged.setDaemon(true);
    forged.start();
    MethodHandles.Lookup lookup = MethodHandles.lookup().defineHiddenClass(hiddenClassBytes(), true);
    MethodHandle evil = lookup.findStatic(lookup.lookupClass(), METHOD_NAME,
        MethodType.methodType(void.class, CountDownLatch.class));
    Thread hidden = new Thread(() -> {
      try {
        evil.invokeExact(ready);
      } catch (Throwable t) {
        throw new IllegalStateException(t);
      }
    }, "hidden-evil");
    hidden.setDaemon(true);
    hidden.start();
    ready.await();
    Target.out("ready");
    try (EpisodeTracker.Episode e = EpisodeTracker.begin(EPISODE_NAME)) {
      Thread.sleep(600);
    }
    Target.stop = true;
    forged.join();
    hidden.join();
  }

  /**
   * A class file, built by hand so that it runs on JDK 17 too: class zor/agenttest/Evil with one
   * method {@code static void METHOD_NAME(CountDownLatch)} that calls {@link #hold}.
   */
  static byte[] hiddenClassBytes() throws IOException {
    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    DataOutputStream out = new DataOutputStream(bytes);
    String desc = "(Ljava/util/concurrent/CountDownLatch;)V";
    out.writeInt(0xCAFEBABE);
    out.writeShort(0);   // minor version
    out.writeShort(52);  // major version: straight-line code needs no stack map
    out.writeShort(13);  // constant pool count: entries 1 to 12
    utf8(out, HIDDEN_CLASS);            // 1
    cls(out, 1);                        // 2
    utf8(out, "java/lang/Object");      // 3
    cls(out, 3);                        // 4
    utf8(out, METHOD_NAME);             // 5
    utf8(out, desc);                    // 6
    utf8(out, "Code");                  // 7
    utf8(out, "zor/agenttest/Forge");   // 8
    cls(out, 8);                        // 9
    utf8(out, "hold");                  // 10
    out.writeByte(12);                  // 11: NameAndType hold, desc
    out.writeShort(10);
    out.writeShort(6);
    out.writeByte(10);                  // 12: Methodref Forge.hold
    out.writeShort(9);
    out.writeShort(11);
    out.writeShort(0x0011);  // ACC_PUBLIC | ACC_FINAL
    out.writeShort(2);       // this class
    out.writeShort(4);       // super class
    out.writeShort(0);       // interfaces
    out.writeShort(0);       // fields
    out.writeShort(1);       // methods
    out.writeShort(0x0009);  // ACC_PUBLIC | ACC_STATIC
    out.writeShort(5);
    out.writeShort(6);
    out.writeShort(1);       // one attribute: Code
    out.writeShort(7);
    byte[] code = {0x2A, (byte) 0xB8, 0, 12, (byte) 0xB1};  // aload_0, invokestatic #12, return
    out.writeInt(2 + 2 + 4 + code.length + 2 + 2);
    out.writeShort(1);       // max stack
    out.writeShort(1);       // max locals
    out.writeInt(code.length);
    out.write(code);
    out.writeShort(0);       // exception table
    out.writeShort(0);       // code attributes
    out.writeShort(0);       // class attributes
    out.flush();
    return bytes.toByteArray();
  }

  private static void utf8(DataOutputStream out, String s) throws IOException {
    out.writeByte(1);
    out.writeUTF(s);  // modified UTF-8, as the class file format has it
  }

  private static void cls(DataOutputStream out, int nameIndex) throws IOException {
    out.writeByte(7);
    out.writeShort(nameIndex);
  }
}
