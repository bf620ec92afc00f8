package com.zarn.idCardUartDevice;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import idcardtest.support.RigCable;
import org.junit.jupiter.api.Test;

/**
 * The cable pulled during a Java exchange: on the rig's USB serial adapter the emulator unplugs
 * it, elsewhere the pseudo-terminal's reader hangs up. The call ends at once with
 * EXCHANGE_FAILED, and after the adapter is plugged back in the next exchange works, so the VM
 * and the library's lock came through.
 */
class CablePulledTest {
    static final byte[] COMMAND = ExchangeTest.COMMAND;
    static final double END_AFTER_UNPLUG_S = 2.0;

    @Test
    void exchangeEndsAtOnceAndTheLinePluggedBackInWorks() {
        String path = RigCable.open();
        assertNotNull(path, "no line");
        System.out.println("ran on " + RigCable.describe());
        assertTrue(RigCable.playPart(1295, 300));
        // Pulled while the call waits for the rest of the answer, however long it took to get
        // there: the reader has the whole command.
        RigCable.unplugAfterCommand(COMMAND.length, 300);
        JniReturnData ret = new JniReturnData();
        int status = publicSecurityIDCardLib.idSamDataExchange(ret, path, COMMAND);
        long returned = RigCable.monotonicNanos();
        long gone = RigCable.unplugged();
        assertNotEquals(0, gone, "the cable could not be pulled");
        double late = (returned - gone) / 1e9;
        System.out.printf("idSamDataExchange %d, %.3f s after the unplug was done%n", status, late);
        assertEquals(publicSecurityIDCardLib.EXCHANGE_FAILED, status);
        assertEquals(publicSecurityIDCardLib.EXCHANGE_FAILED, ret.result);
        // At once: well before the 5 s limit that the call would otherwise wait out.
        assertTrue(late < END_AFTER_UNPLUG_S, "ended " + late + " s after the unplug");

        String again = RigCable.plug();
        assertNotNull(again, "the line did not come back");
        assertTrue(RigCable.playAnswer(10));
        assertEquals(10, awaitExchange(again, ret));
        assertEquals(10, ret.result);
    }

    /** The exchange on a line that is still being set up after the plug: a few tries. */
    static int awaitExchange(String path, JniReturnData ret) {
        int status = publicSecurityIDCardLib.CANNOT_OPEN;
        for (int i = 0; i < 150 && status == publicSecurityIDCardLib.CANNOT_OPEN; ++i) {
            status = publicSecurityIDCardLib.idSamDataExchange(ret, path, COMMAND);
            if (status == publicSecurityIDCardLib.CANNOT_OPEN)
                sleep(200);
        }
        return status;
    }

    static void sleep(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
