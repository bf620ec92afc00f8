package idcardtest.support;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HexFormat;

/**
 * The line under test inside one of the emulated-UART rig's machines (tests/uart/): the
 * machine's own UART, whose far end the simulated reader on the host plays, and the control
 * port through which a test tells the reader what to play and asks what it received. The rig
 * names both in IDCARD_UART_LINE and IDCARD_UART_CONTROL; they count only in a kernel the rig
 * started ("idcard.rig=" on its command line), never on a real machine.
 *
 * So it never touches a serial device of the machine it runs on: outside the rig's emulated
 * machines inThisMachine() returns null and the tests that use it skip (on a build machine the
 * fixed-path tests instead run in a private mount namespace with a pseudo-terminal bind-mounted
 * over the device, see tests/java/with_pty_as_ttyS0.sh); inside them the line is the emulated
 * machine's own UART.
 */
public final class RigLine {
    private final String device;
    private final String control;

    private RigLine(String device, String control) {
        this.device = device;
        this.control = control;
    }

    /** The rig's line when this runs in one of its machines, else null. */
    public static RigLine inThisMachine() {
        String device = System.getenv("IDCARD_UART_LINE");
        String control = System.getenv("IDCARD_UART_CONTROL");
        if (device == null || control == null) {
            return null;
        }
        try {
            if (!Files.readString(Path.of("/proc/cmdline")).contains("idcard.rig=")) {
                return null;
            }
        } catch (IOException e) {
            return null;
        }
        return new RigLine(device, control);
    }

    public String device() {
        return device;
    }

    /** The line and what serves it: its path, the UART's type and the kernel driver. */
    public String describe() {
        try {
            Path real = Path.of(device).toRealPath();
            String where = real.toString().equals(device) ? device : device + " -> " + real;
            // The serial core describes its ports in sysfs: the UART's type and its driver.
            Path sys = Path.of("/sys/class/tty", real.getFileName().toString());
            String type = Files.readString(sys.resolve("type")).trim();
            String name = type.equals("4") ? "16550A"
                : type.equals("32")        ? "PL011"
                                           : "type " + type;
            return where + ": " + name + " UART, kernel driver "
                + Files.readSymbolicLink(sys.resolve("device/driver")).getFileName();
        } catch (IOException e) {
            return device + ": not described (" + e.getMessage() + ")";
        }
    }

    /** From the next bytes on, the reader plays the scenario ("echo", "answer", ...). */
    public void play(String scenario) {
        String answer = ask("play " + scenario + " 20 -");
        if (!answer.equals("ok")) {
            throw new IllegalStateException(
                "the reader refused scenario " + scenario + ": " + answer);
        }
    }

    /** Every byte the reader received since the last play(). */
    public byte[] received() {
        String answer = ask("received");
        if (!answer.startsWith("received ")) {
            throw new IllegalStateException("unexpected answer from the reader: " + answer);
        }
        String hex = answer.substring("received ".length());
        return hex.equals("-") ? new byte[0] : HexFormat.of().parseHex(hex);
    }

    // One request line, one answer line. The port is opened for each request: a virtio port
    // takes one user at a time.
    private String ask(String request) {
        try (RandomAccessFile port = new RandomAccessFile(control, "rw")) {
            port.write((request + "\n").getBytes(StandardCharsets.US_ASCII));
            ByteArrayOutputStream line = new ByteArrayOutputStream();
            for (int b; (b = port.read()) != '\n';) {
                if (b < 0) {
                    throw new IllegalStateException("the control port closed");
                }
                line.write(b);
            }
            return line.toString(StandardCharsets.US_ASCII);
        } catch (IOException e) {
            throw new IllegalStateException("control port " + control + ": " + e.getMessage(), e);
        }
    }
}
