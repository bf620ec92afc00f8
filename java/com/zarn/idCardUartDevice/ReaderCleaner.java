package com.zarn.idCardUartDevice;

import java.lang.ref.PhantomReference;
import java.lang.ref.ReferenceQueue;
import java.util.HashSet;
import java.util.Set;

/**
 * Runs an action once its owner has become unreachable, on a daemon thread of its own, the way
 * java.lang.ref.Cleaner does where it exists (not on Android before API 33, nor in Java 8).
 */
final class ReaderCleaner {
    private static final ReferenceQueue<Object> QUEUE = new ReferenceQueue<Object>();
    // The registrations themselves must stay reachable until they are enqueued or cancelled.
    private static final Set<Registration> REGISTERED = new HashSet<Registration>();
    private static Thread thread;

    private ReaderCleaner() {}

    /** One owner's action, until it runs or is cancelled. */
    static final class Registration extends PhantomReference<Object> {
        private final Runnable action;

        Registration(Object owner, Runnable action) {
            super(owner, QUEUE);
            this.action = action;
        }

        /** The owner was closed explicitly: the action is no longer needed. */
        void cancel() {
            clear();
            synchronized (ReaderCleaner.class) {
                REGISTERED.remove(this);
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
            boolean pending;
            synchronized (ReaderCleaner.class) {
                pending = REGISTERED.remove(r);
            }
            if (pending) {
                try {
                    r.action.run();
                } catch (RuntimeException e) {
                    // One failing action must not stop the others.
                }
            }
        }
    }
}
