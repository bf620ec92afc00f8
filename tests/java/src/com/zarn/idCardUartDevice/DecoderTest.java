package com.zarn.idCardUartDevice;

import static idcardtest.support.LogCapture.clog;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import idcardtest.support.LogCapture;
import idcardtest.support.TestNative;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.stream.Stream;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The decoder entry with stand-in decoder libraries built next to the tests, and the lines it
 * writes to the Android log (caught at liblog itself: priority DEBUG, tag "clog").
 */
@Tag("decoder")
class DecoderTest {
    static final int ENOENT = 2;
    static final int EACCES = 13;
    static final String UNPACK_SYMBOL = "_Z6unpackPcS_i"; // unpack(char*, char*, int)

    @TempDir Path dir;

    static String fixture(String kind) {
        return Paths.get(System.getProperty("idcard.fixtures"), "libdecoder_" + kind + ".so")
            .toString();
    }

    @BeforeEach
    void captureLog() {
        LogCapture.start();
    }

    /** Must match pattern_byte() of the stand-in decoders. */
    static byte patternByte(int i) {
        return (byte) ((i * 131 + 7) ^ (i >> 8));
    }

    /** What the pattern decoder writes: its input block, the argument 150, the pattern. */
    static byte[] patternOutput(byte[] packed) {
        byte[] out = new byte[40000];
        System.arraycopy(packed, 0, out, 0, Math.min(packed.length, 1025));
        out[1025] = (byte) 150;
        for (int i = 1029; i < out.length; i++) out[i] = patternByte(i);
        return out;
    }

    /** Input bytes that are never zero, so zeros after a short array stand out. */
    static byte[] packed(int length) {
        byte[] in = new byte[length];
        for (int i = 0; i < length; i++) in[i] = (byte) (i % 251 + 1);
        return in;
    }

    static long[] globals() {
        return TestNative.decoderGlobals(); // {filehandle, unpack, errorInfo}
    }

    @ParameterizedTest(name = "packed array of {0} bytes")
    @ValueSource(ints = {1025, 2000, 1024, 1, 0})
    void successReturnsExactlyWhatTheDecoderWrote(int length) {
        byte[] in = packed(length);
        byte[] out = publicSecurityIDCardLib.ZarnIdUnpack(in, fixture("pattern"));
        assertNotNull(out);
        // Input beyond a short array reaches the decoder as zeros; beyond 1025 it is not used.
        assertArrayEquals(patternOutput(in), out);
        assertEquals(List.of(), LogCapture.take());
        long[] g = globals();
        assertNotEquals(0, g[0], "filehandle");
        assertNotEquals(0, g[1], "unpack");
        assertEquals(0, g[2], "errorInfo");
    }

    @Test
    void bytesTheDecoderLeavesAloneReadAsZero() {
        assertNotNull(publicSecurityIDCardLib.ZarnIdUnpack(packed(1025), fixture("pattern")));
        byte[] out = publicSecurityIDCardLib.ZarnIdUnpack(packed(1025), fixture("partial"));
        byte[] expected = new byte[40000];
        for (int i = 0; i < 16; i++) expected[i] = 0x5A;
        assertArrayEquals(expected, out);
    }

    @Test
    void sameLibraryLoadedAgainIsTheSameLibrary() {
        publicSecurityIDCardLib.ZarnIdUnpack(packed(10), fixture("pattern"));
        long first = globals()[0];
        publicSecurityIDCardLib.ZarnIdUnpack(packed(10), fixture("pattern"));
        assertEquals(first, globals()[0]);
    }

    static final String CHANGED_SINCE_LOADED =
        "the file changed since it was loaded, and a library cannot be loaded again in place: "
        + "ship an update under a new name, or write it to a new file and rename() that over "
        + "the old one";

    /**
     * A loaded decoder's file written over in place is not loaded again (the loader would hand
     * back the library mapped from it, whose pages now hold the new bytes), and the log says
     * how to ship an update; a new file renamed over it loads. It is written over with its own
     * bytes here, and not cut first (a cut drops the loader's relocated pages too), so that the
     * library this JVM keeps mapped stays sound.
     */
    @Test
    void decoderWrittenOverInPlaceIsRefusedAndOneRenamedOverItLoads() throws Exception {
        Path decoder = dir.resolve("libdecoder.so");
        byte[] bytes = Files.readAllBytes(Paths.get(fixture("pattern")));
        Files.write(decoder, bytes);
        assertNotNull(publicSecurityIDCardLib.ZarnIdUnpack(packed(1025), decoder.toString()));
        long loaded = globals()[0];
        // The change time comes from a clock that ticks every few milliseconds.
        Object before = Files.getAttribute(decoder, "unix:ctime");
        do {
            Thread.sleep(2);
            Files.write(decoder, bytes, StandardOpenOption.WRITE);
        } while (Files.getAttribute(decoder, "unix:ctime").equals(before));

        assertNoArray(publicSecurityIDCardLib.ZarnIdUnpack(packed(1025), decoder.toString()));
        assertEquals(
            List.of(clog("Open file fail:" + CHANGED_SINCE_LOADED + "\n")), LogCapture.take());
        assertEquals(0, globals()[0], "filehandle");

        Path update = dir.resolve("libdecoder.so.new");
        Files.copy(Paths.get(fixture("partial")), update);
        Files.move(update, decoder, StandardCopyOption.ATOMIC_MOVE);
        byte[] expected = new byte[40000];
        for (int i = 0; i < 16; i++) expected[i] = 0x5A;
        assertArrayEquals(
            expected, publicSecurityIDCardLib.ZarnIdUnpack(packed(1025), decoder.toString()));
        assertNotEquals(loaded, globals()[0], "filehandle");
        assertEquals(List.of(), LogCapture.take());
    }

    /** The status decoder returns the little-endian int in its first four input bytes. */
    static byte[] returning(int status) {
        byte[] in = packed(1025);
        for (int k = 0; k < 4; k++) in[k] = (byte) (status >> (8 * k));
        return in;
    }

    @ParameterizedTest(name = "unpack returns {0}")
    @ValueSource(ints = {0, 2, -1, 0x101, 0x7FFFFFFF})
    void decoderResultOtherThanOneIsAFailure(int status) {
        assertNull(publicSecurityIDCardLib.ZarnIdUnpack(returning(status), fixture("status")));
        assertEquals(List.of(clog("Unpack Fail")), LogCapture.take());
    }

    @Test
    void decoderResultOfOneIsSuccess() {
        byte[] in = returning(1);
        assertArrayEquals(
            patternOutput(in), publicSecurityIDCardLib.ZarnIdUnpack(in, fixture("status")));
        assertEquals(List.of(), LogCapture.take());
    }

    /**
     * The loader's message for a symbol missing from the library at path. Once the library has
     * been loaded from its descriptor (an earlier call here), the loader names it by that
     * descriptor; the library names it by the path, as a load of the path alone would.
     */
    static String lookupError(String path) {
        String message = TestNative.lookupError(path, UNPACK_SYMBOL);
        return message == null ? null : message.replaceFirst("^/proc/self/fd/[./]*[0-9]+", path);
    }

    @Test
    void libraryWithoutUnpackLogsTheLoadersMessage() {
        // It exports a C function "unpack", not the C++ unpack(char*, char*, int).
        String path = fixture("c_name");
        String message = lookupError(path);
        assertNotNull(message, "the stand-in must not have " + UNPACK_SYMBOL);
        assertTrue(message.contains(UNPACK_SYMBOL), message);

        assertNull(publicSecurityIDCardLib.ZarnIdUnpack(packed(1025), path));
        assertEquals(List.of(clog("Open function fail"), clog("Error Info=" + message + "\n")),
            LogCapture.take());
        long[] g = globals();
        assertNotEquals(0, g[0], "filehandle");
        assertEquals(0, g[1], "unpack");
        assertNotEquals(0, g[2], "errorInfo");
    }

    /**
     * errorInfo is exported for native callers to read after the call. The loader reuses the
     * memory of its message at its next failure on the thread, which in a JVM comes soon (it
     * looks native methods up in every loaded library), so the global must hold a copy.
     */
    @Test
    void errorInfoStillReadsAsTheLoadersMessageAfterFurtherLoaderUse() {
        String path = fixture("c_name");
        String message = lookupError(path);
        assertNull(publicSecurityIDCardLib.ZarnIdUnpack(packed(1025), path));
        assertNotNull(TestNative.loadError(dir.resolve("missing.so").toString()));
        byte[] text = TestNative.errorInfo();
        assertNotNull(text, "errorInfo");
        assertEquals(message, new String(text, StandardCharsets.UTF_8));
    }

    static final int ENOTDIR = 20;

    /** What is named, and the errno whose text is the reason (0: the loader's own message). */
    static Stream<Arguments> unloadable() {
        return Stream.of(Arguments.of("missing file", "no-such-decoder.so", ENOENT),
            Arguments.of("missing folder", "no-such-folder/decoder.so", ENOENT),
            Arguments.of("path through a file", "text.so/decoder.so", ENOTDIR),
            Arguments.of("empty path", "", ENOENT), Arguments.of("not a library", "text.so", 0),
            Arguments.of("empty file", "empty.so", 0),
            Arguments.of("bare name not on the search path", "libno-such-decoder.so", 0));
    }

    /**
     * The reason logged is the true one: the system's text when the file cannot be opened,
     * the loader's own message when it opens but does not load (not whatever errno was left).
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("unloadable")
    void libraryThatDoesNotLoadLogsTheTrueReason(String what, String name, int errno)
        throws IOException {
        Files.writeString(dir.resolve("text.so"), "this is not a shared library\n");
        Files.createFile(dir.resolve("empty.so"));
        String path =
            name.isEmpty() || name.startsWith("lib") ? name : dir.resolve(name).toString();

        String reason = errno != 0 ? TestNative.strerror(errno) : TestNative.loadError(path);
        assertNotNull(reason, "the loader must refuse " + path);
        assertNull(publicSecurityIDCardLib.ZarnIdUnpack(packed(1025), path));
        assertEquals(List.of(clog("Open file fail:" + reason + "\n")), LogCapture.take());
        assertEquals(0, globals()[0], "filehandle");
    }

    /** A name without '/' is not a path of this process: the loader's own search finds it. */
    @Test
    void bareNameGoesToTheLoadersSearch() {
        String name = "libc.so.6"; // found by the search, and has no unpack
        String message = TestNative.lookupError(name, UNPACK_SYMBOL);
        assertNotNull(message);
        assertNull(publicSecurityIDCardLib.ZarnIdUnpack(packed(1025), name));
        assertEquals(List.of(clog("Open function fail"), clog("Error Info=" + message + "\n")),
            LogCapture.take());
        assertNotEquals(0, globals()[0], "filehandle");
    }

    /** Paths whose bytes hold a NUL: the bytes before it name another file, or none. */
    static Stream<Arguments> pathsWithNul() {
        return Stream.of(Arguments.of("NUL before a suffix", fixture("pattern") + "\u0000.other"),
            Arguments.of("NUL at the end", fixture("pattern") + "\u0000"),
            Arguments.of("NUL first", "\u0000" + fixture("pattern")),
            Arguments.of("bare name, NUL before a suffix", "libc.so.6\u0000.other"));
    }

    /** Like assertNull, without printing 40000 bytes when it fails. */
    static void assertNoArray(byte[] out) {
        if (out != null) {
            fail("returned an array of " + out.length + " bytes, not null");
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("pathsWithNul")
    void pathWithNulNamesNoFile(String what, String path) {
        assertNoArray(publicSecurityIDCardLib.ZarnIdUnpack(packed(1025), path));
        assertEquals(
            List.of(clog("Open file fail:the path contains a NUL character\n")), LogCapture.take());
        assertEquals(0, globals()[0], "filehandle");
    }

    /** Refused at once, with the reason; generous for a loaded machine. */
    static final long REFUSAL_MS = 1000;

    static Stream<Arguments> notRegularFiles() {
        return Stream.of(Arguments.of("FIFO", "fifo"), Arguments.of("link to a FIFO", "fifo-link"),
            Arguments.of("directory", "folder"), Arguments.of("character device", "/dev/null"));
    }

    /**
     * A path with '/' must name a regular file before the loader sees it: the loader would
     * block in open() on a FIFO for as long as no writer comes, holding its own lock (which
     * every thread start in the VM needs) and this entry's.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("notRegularFiles")
    void pathThatIsNotARegularFileIsRefusedAtOnce(String what, String name) throws Exception {
        Path fifo = dir.resolve("fifo");
        assertEquals(0, TestNative.makeFifo(fifo.toString()));
        Files.createSymbolicLink(dir.resolve("fifo-link"), fifo);
        Files.createDirectory(dir.resolve("folder"));
        String path = name.startsWith("/") ? name : dir.resolve(name).toString();

        ExecutorService thread = Executors.newSingleThreadExecutor();
        try {
            Future<byte[]> call =
                thread.submit(() -> publicSecurityIDCardLib.ZarnIdUnpack(packed(1025), path));
            byte[] out = null;
            try {
                out = call.get(REFUSAL_MS, TimeUnit.MILLISECONDS);
            } catch (TimeoutException blocked) {
                // Writers that come and go let a blocked open (and the reads after it) end.
                while (!call.isDone()) {
                    new RandomAccessFile(fifo.toFile(), "rw").close();
                    Thread.sleep(10);
                }
                fail(what + ": still blocked after " + REFUSAL_MS + " ms");
            }
            assertNoArray(out);
            assertEquals(List.of(clog("Open file fail:not a regular file\n")), LogCapture.take());
            assertEquals(0, globals()[0], "filehandle");
        } finally {
            thread.shutdownNow();
        }
    }

    @Test
    void unreadableLibraryLogsPermissionDenied() throws IOException {
        Path copy = dir.resolve("unreadable.so");
        Files.copy(Paths.get(fixture("pattern")), copy);
        Files.setPosixFilePermissions(copy, PosixFilePermissions.fromString("---------"));
        String path = copy.toString();
        // Root reads any file; the override is taken from this thread for the length of the call.
        boolean root = TestNative.effectiveUid() == 0;
        if (root) {
            Assumptions.assumeTrue(TestNative.dropFileAccessOverride(),
                "running as root and cannot drop CAP_DAC_OVERRIDE for this thread: "
                    + "an unreadable file cannot be made; skipped");
        }
        byte[] out;
        int openError;
        try {
            openError = TestNative.openError(path);
            out = openError == EACCES ? publicSecurityIDCardLib.ZarnIdUnpack(packed(1025), path)
                                      : null;
        } finally {
            if (root) {
                assertTrue(TestNative.restoreCapabilities(), "capabilities restored");
            }
        }
        Assumptions.assumeTrue(openError == EACCES,
            "a file with mode 000 still opens here (" + openError + "); skipped");
        assertNull(out);
        assertEquals(List.of(clog("Open file fail:" + TestNative.strerror(EACCES) + "\n")),
            LogCapture.take());
    }
}
