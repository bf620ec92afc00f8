package com.serial.zruart;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import idcardtest.support.Frames;
import idcardtest.support.SimReader;
import idcardtest.support.TestNative;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * serialSend writes to any descriptor, so it is tested here on a pseudo-terminal of the
 * simulated reader (echo scenario) without /dev/ttyS0.
 */
@Tag("serial")
class SerialSendTest {
    private SimReader reader;
    private int fd = -1;

    /** A frame whose body holds every byte value, the ones a cooked line would change too. */
    static byte[] everyByte() {
        return Frames.samFrame(256, i -> i);
    }

    @BeforeEach
    void open() {
        reader = SimReader.start("echo");
        fd = TestNative.openTerminal(reader.path());
        assertTrue(fd >= 0, "open " + reader.path() + ": " + fd);
    }

    @AfterEach
    void close() {
        if (fd >= 0) {
            TestNative.close(fd);
        }
        reader.close();
    }

    @Test
    void bytesArriveUnchanged() {
        byte[] frame = everyByte();
        assertEquals(frame.length, DataProvider.serialSend(fd, frame));
        assertArrayEquals(
            frame, TestNative.readBytes(fd, frame.length, 5000), "echoed by the reader");
        SimReader.Summary seen = reader.stop();
        assertEquals(frame.length, seen.bytesReceived());
    }

    @Test
    void emptyArrayWritesNothingAndReturnsZero() {
        assertEquals(0, DataProvider.serialSend(fd, new byte[0]));
        assertEquals(0, reader.stop().bytesReceived());
    }

    @Test
    void closedDescriptorGivesMinusOne() {
        int closed = TestNative.duplicateAbove(fd, 900);
        assertTrue(closed >= 900, "duplicate: " + closed);
        assertEquals(0, TestNative.close(closed));
        assertEquals(-1, DataProvider.serialSend(closed, everyByte()));
        assertEquals(-1, DataProvider.serialSend(closed, new byte[0]));
    }

    @Test
    void invalidDescriptorGivesMinusOne() {
        assertEquals(-1, DataProvider.serialSend(-1, everyByte()));
        assertEquals(-1, DataProvider.serialSend(-1, new byte[0]));
        assertEquals(-1, DataProvider.serialSend(999_999, everyByte()));
    }

    @Test
    void nullArrayGivesMinusOneWithoutException() {
        assertEquals(-1, assertDoesNotThrow(() -> DataProvider.serialSend(fd, null)));
        assertEquals(0, reader.stop().bytesReceived());
    }
}
