package com.zarn.idCardUartDevice;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;

/** The readers' cleaner: each action runs at most once, and a failing one stops no other. */
class ReaderCleanerTest {
    /** Registers an action for an owner that is dropped at once. */
    static void registerForADroppedOwner(Runnable action) {
        ReaderCleaner.register(new Object(), action);
    }

    /** Collects until the latch is down or 20 s have passed; whether it came down. */
    static boolean collectUntil(CountDownLatch latch) throws InterruptedException {
        for (int i = 0; i < 400; i++) {
            System.gc();
            if (latch.await(50, TimeUnit.MILLISECONDS)) {
                return true;
            }
        }
        return false;
    }

    @Test
    void closeAndCollectionRunTheActionOnce() throws Exception {
        AtomicInteger runs = new AtomicInteger();
        Object owner = new Object();
        ReaderCleaner.Registration r = ReaderCleaner.register(owner, runs::incrementAndGet);
        // Closes from several threads at once, then the owner is collected.
        CyclicBarrier start = new CyclicBarrier(8);
        List<Thread> closers = new ArrayList<>();
        for (int i = 0; i < 8; i++) {
            Thread t = new Thread(() -> {
                try {
                    start.await();
                } catch (Exception e) {
                    throw new AssertionError(e);
                }
                r.clean();
            });
            t.start();
            closers.add(t);
        }
        for (Thread t : closers) {
            t.join();
        }
        owner = null;
        CountDownLatch later = new CountDownLatch(1);
        registerForADroppedOwner(later::countDown);
        assertTrue(collectUntil(later), "a later owner's action ran");
        assertEquals(1, runs.get(), "runs of the action");
    }

    @Test
    void aFailingActionIsSaidAndTheOthersStillRun() throws Exception {
        ByteArrayOutputStream said = new ByteArrayOutputStream();
        PrintStream saved = System.err;
        System.setErr(new PrintStream(said, true, "UTF-8"));
        try {
            CountDownLatch failed = new CountDownLatch(1);
            registerForADroppedOwner(() -> {
                failed.countDown();
                throw new AssertionError("planted failure"); // an Error, not an exception
            });
            assertTrue(collectUntil(failed), "the failing action ran");
            CountDownLatch next = new CountDownLatch(1);
            registerForADroppedOwner(next::countDown);
            assertTrue(collectUntil(next), "an action after the failing one still ran");
        } finally {
            System.setErr(saved);
        }
        String text = new String(said.toByteArray(), StandardCharsets.UTF_8);
        assertTrue(text.contains("IdCardReader cleaner: an action failed: "
                       + "java.lang.AssertionError: planted failure"),
            text);
    }
}
