package zor.instrumentation;

/**
 * A thread whose outermost frame, its run method, is the only frame of the stack whose declaring
 * class lies under zor/instrumentation: the harness checks that the flag record still reads "true"
 * when stackDepth is 1 and this frame is thousands of positions deep.
 */
public final class HardeningRootThread extends Thread {
    private final Runnable body;

    public HardeningRootThread(String name, long stackSize, Runnable body) {
        super(null, null, name, stackSize);
        this.body = body;
    }

    @Override
    public void run() {
        body.run();
    }
}
