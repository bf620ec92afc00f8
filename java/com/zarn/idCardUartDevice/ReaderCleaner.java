package com.zarn.idCardUartDevice;

import java.lang.ref.PhantomReference;
import java.lang.ref.ReferenceQueue;
import java.util.HashSet;
import java.util.Set;

/**
 * Runs an owner's cleaning action at most once: when the owner cleans up itself (its close), or
 * else once it has become unreachable, on a daemon thread of its own, the way
 * java.lang.ref.Cleaner does where it exists (not on Android before API 33, nor in Java 8). An
 * action that fails on that thread is reported on standard error (on Android: the log, tag
 * System.err), and the thread goes on with the others.
 */
final class ReaderCleaner {
    private static final ReferenceQueue<Object> QUEUE = new ReferenceQueue<Object>();
    // The registrations themselves must stay reachable until their actions have run.
    private static final Set<Registration> REGISTERED = new HashSet<Registration>();
    private static Thread thread;

    private ReaderCleaner() {}

    /** One owner's action, until it has run. */
    static final class Registration extends PhantomReference<Object> {
        private final Runnable action;

        Registration(Object owner, Runnable action) {
            super(owner, QUEUE);
            this.action = action;
        }

        /**
         * Runs the action unless it has run already, on the calling thread: the owner's close
         * and the cleaner both come here, and whichever comes first runs it.
         */
        void clean() {
            boolean pending;
            synchronized (ReaderCleaner.class) {
                pending = REGISTERED.remove(this);
            }
            if (pending) {
                clear();
                action.run();
            }
        }
    }

    /** Runs {@code action} once {@code owner} is unreachable; the action must not hold it. */
    static Registration register(Object owner, Runnable action) {
        Registration r = new Registration(owner, action);
        synchronized (ReaderCleaner.class) {
            REGISTERED.add(r);
            if (thread == null) {
                thread = new Thread(new Runnable() {
                    @Override
                    public void run() {
                        serve();
                    }
                }, "IdCardReader cleaner");
                thread.setDaemon(true);
                thread.start();
            }
        }
        return r;
    }

    private static void serve() {
        for (;;) {
            Registration r;
            try {
                r = (Registration) QUEUE.remove();
            } catch (InterruptedException e) {
                continue;
            }
            try {
                r.clean();
            } catch (Throwable failure) {
                // Said, and the thread goes on: the others' actions still have to run.
                System.err.println("IdCardReader cleaner: an action failed: " + failure);
                failure.printStackTrace();
            }
        }
    }
}
