package sptest;

import com.sun.net.httpserver.HttpServer;
import java.io.InputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.channels.Pipe;
import zor.instrumentation.EpisodeTracker;

/**
 * Threads for the views' tests on real traces. One busy thread among threads
 * that wait for I/O while the VM reports them runnable: an idle HTTP server, a
 * thread in ServerSocket.accept, one in a socket read with no data, one in a
 * pipe read. Beside them, sleepers whose names hold a character beyond U+FFFF
 * and an unpaired surrogate, and an unnamed application thread (Thread-N)
 * that runs through a lambda; the main thread waits in an episode whose name
 * holds a character beyond U+FFFF. Argument: run time in ms.
 */
public final class ViewsTarget {
  static volatile long sink;

  static long spin() {
    long x = 0;
    for (int i = 0; i < 1_000_000; i++) x += (i * 31L) ^ (x >>> 3);
    return x;
  }

  static Thread daemon(String name, Runnable r) {
    Thread t = new Thread(r, name);
    t.setDaemon(true);
    t.start();
    return t;
  }

  public static void main(String[] args) throws Exception {
    final long millis = Long.parseLong(args[0]);
    InetAddress lo = InetAddress.getLoopbackAddress();
    HttpServer http = HttpServer.create(new InetSocketAddress(lo, 0), 16);
    http.createContext("/", ex -> {
      ex.sendResponseHeaders(204, -1);
      ex.close();
    });
    http.start();

    ServerSocket accepting = new ServerSocket(0, 16, lo);
    daemon("sp-accept", () -> {
      try {
        accepting.accept();
      } catch (Exception e) {
        // closed at exit
      }
    });

    // A connection on which nothing is ever written: its reader waits.
    ServerSocket silent = new ServerSocket(0, 16, lo);
    Socket client = new Socket(lo, silent.getLocalPort());
    Socket server = silent.accept();
    daemon("sp-socket-read", () -> {
      try (InputStream in = server.getInputStream()) {
        in.read();
      } catch (Exception e) {
        // closed at exit
      }
    });

    Pipe pipe = Pipe.open();
    daemon("sp-pipe-read", () -> {
      try {
        pipe.source().read(ByteBuffer.allocate(16));
      } catch (Exception e) {
        // closed at exit
      }
    });

    for (String name : new String[] {"sp-smile-\uD83D\uDE00", "sp-lone\uD83D"}) {
      daemon(name, () -> {
        try {
          Thread.sleep(millis * 4);
        } catch (InterruptedException e) {
          // exit
        }
      });
    }
    Runnable unnamedWork = () -> {
      final long deadline = System.nanoTime() + millis * 1_000_000L;
      while (System.nanoTime() < deadline) {
        try {
          Thread.sleep(2);
        } catch (InterruptedException e) {
          return;
        }
      }
    };
    Thread unnamed = new Thread(unnamedWork);
    unnamed.setDaemon(true);
    unnamed.start();

    Thread busy = new Thread(() -> {
      final long deadline = System.nanoTime() + millis * 1_000_000L;
      while (System.nanoTime() < deadline) sink += spin();
    }, "sp-busy");
    busy.start();
    // An episode whose name holds a character beyond U+FFFF.
    try (EpisodeTracker.Episode e = EpisodeTracker.begin("ep-\uD83D\uDE00")) {
      busy.join();
    }
    http.stop(0);
    client.close();
  }
}
