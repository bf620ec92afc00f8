package com.zarn.idCardUartDevice;

import static com.zarn.idCardUartDevice.ExchangeTest.COMMAND;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import idcardtest.support.SimReader;
import idcardtest.support.TestNative;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Ten thousand exchanges in one JVM leave no descriptor open and the process no bigger. Run
 * with a Java heap of fixed size that is touched up front and without the JIT compiler (whose
 * work areas come and go by megabytes), so what could grow is the memory of native code.
 */
@Tag("soak")
class ExchangeSoakTest {
    static final int WARM_UP = 2000;
    static final int CALLS = 10_000;
    // A device path of about 600 bytes: its converted copy, if never freed, would add some 6 MB
    // over the run, far above these limits.
    static final long RSS_LIMIT_KIB = 1024;
    static final long MALLOC_LIMIT_BYTES = 256 << 10;

    @TempDir Path dir;

    static List<String> openDescriptors() throws IOException {
        // The listing's own descriptor takes the lowest number free when it opens, which a
        // descriptor that another thread holds for a moment can change: it is left out too.
        String listing = " -> /proc/" + ProcessHandle.current().pid() + "/fd";
        try (Stream<Path> fds = Files.list(Paths.get("/proc/self/fd"))) {
            return fds
                .map(fd -> {
                    try {
                        return fd.getFileName() + " -> " + Files.readSymbolicLink(fd);
                    } catch (IOException e) {
                        // Closed while the folder was read: the listing's own descriptor, or
                        // one of the JVM's own threads. Neither is held, so neither counts.
                        return null;
                    }
                })
                .filter(d -> d != null && !d.endsWith(listing))
                .sorted()
                .collect(Collectors.toList());
        }
    }

    static long residentKiB() throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("\\D", ""));
            }
        }
        throw new IllegalStateException("no VmRSS in /proc/self/status");
    }

    static void exchanges(int count, String device) {
        JniReturnData ret = new JniReturnData();
        for (int i = 0; i < count; i++) {
            int returned = publicSecurityIDCardLib.idSamDataExchange(ret, device, COMMAND);
            if (returned != 10 || ret.result != 10) {
                fail("call " + i + " returned " + returned + ", result " + ret.result);
            }
        }
        assertEquals("aaaaaa9669000390009f", ret.iDCardData);
    }

    static void settle() {
        System.gc();
        System.gc();
    }

    @Test
    void tenThousandExchangesLeaveNoDescriptorAndNoMemoryBehind() throws IOException {
        try (SimReader reader = SimReader.start("answer")) {
            Path deep =
                Files.createDirectories(dir.resolve("d".repeat(200)).resolve("e".repeat(200)));
            Path link = Files.createSymbolicLink(deep.resolve("reader-"
                                                     + "x".repeat(150)),
                Paths.get(reader.path()));
            String device = link.toString();

            // Code paths compiled, buffers and caches at full size; the measuring itself done once
            // (reading a file sets up NIO, which keeps a descriptor of its own).
            exchanges(WARM_UP, device);
            openDescriptors();
            residentKiB();
            settle();
            List<String> fdsBefore = openDescriptors();
            long rssBefore = residentKiB();
            long mallocBefore = TestNative.mallocInUse();

            long start = System.nanoTime();
            exchanges(CALLS, device);
            double seconds = (System.nanoTime() - start) / 1e9;

            settle();
            List<String> fdsAfter = openDescriptors();
            long rssAfter = residentKiB();
            long mallocAfter = TestNative.mallocInUse();

            System.out.printf(
                "soak: %d exchanges in %.2f s (%.0f us each), device path of %d bytes%n", CALLS,
                seconds, seconds * 1e6 / CALLS, device.length());
            System.out.printf(
                "soak: descriptors open before %d, after %d%n", fdsBefore.size(), fdsAfter.size());
            System.out.printf("soak: resident memory before %d KiB, after %d KiB (%+d KiB)%n",
                rssBefore, rssAfter, rssAfter - rssBefore);
            System.out.printf("soak: C heap in use before %d B, after %d B (%+d B)%n", mallocBefore,
                mallocAfter, mallocAfter - mallocBefore);

            List<String> added = new ArrayList<>(fdsAfter);
            added.removeAll(fdsBefore);
            List<String> gone = new ArrayList<>(fdsBefore);
            gone.removeAll(fdsAfter);
            assertEquals(fdsBefore, fdsAfter, "descriptors added " + added + ", gone " + gone);
            assertTrue(rssAfter - rssBefore < RSS_LIMIT_KIB,
                "resident memory grew by " + (rssAfter - rssBefore) + " KiB");
            assertTrue(mallocAfter - mallocBefore < MALLOC_LIMIT_BYTES,
                "C heap in use grew by " + (mallocAfter - mallocBefore) + " bytes");
            assertEquals(WARM_UP + CALLS, reader.stop().commands(), "commands the reader saw");
        }
    }
}
