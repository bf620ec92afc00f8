package idcardtest.support;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The simulated card reader (idcard-simreader) as a helper process: it plays the security
 * module on a pseudo-terminal whose path it reports, and on stop() tells what it received.
 * The program's path comes from the system property "idcard.simreader".
 */
public final class SimReader implements AutoCloseable {
    /** What the reader saw, from its summary line. */
    public record Summary(String scenario, long commands, long answers, long bytesReceived) {}

    private static final Pattern SUMMARY =
        Pattern.compile("scenario (\\S+), (\\d+) commands, (\\d+) answers, (\\d+) bytes received");

    private final Process process;
    private final File errors;
    private final String path;
    private Summary summary;

    private SimReader(Process process, File errors, String path) {
        this.process = process;
        this.errors = errors;
        this.path = path;
    }

    /** Starts the reader with a scenario ("answer", "pieces", "silent", "echo", ...). */
    public static SimReader start(String scenario, String... options) {
        String program = System.getProperty("idcard.simreader");
        if (program == null) {
            throw new IllegalStateException("system property idcard.simreader is not set");
        }
        List<String> command = new ArrayList<>();
        command.add(program);
        command.add("--verbose");
        command.addAll(List.of(options));
        command.add(scenario);
        File errors = null;
        Process process = null;
        try {
            errors = File.createTempFile("simreader", ".err");
            process = new ProcessBuilder(command)
                          .redirectError(ProcessBuilder.Redirect.to(errors))
                          .start();
            BufferedReader out = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
            String line =
                CompletableFuture.supplyAsync(() -> firstLine(out)).get(10, TimeUnit.SECONDS);
            if (line == null || !line.startsWith("SLAVE ")) {
                throw new IllegalStateException("simulated reader did not start: " + line + " "
                    + Files.readString(errors.toPath()));
            }
            return new SimReader(process, errors, line.substring("SLAVE ".length()));
        } catch (Exception e) {
            if (process != null) {
                process.destroyForcibly();
            }
            if (errors != null) {
                errors.delete();
            }
            throw new IllegalStateException("cannot start " + command, e);
        }
    }

    private static String firstLine(BufferedReader out) {
        try {
            return out.readLine();
        } catch (IOException e) {
            return null;
        }
    }

    /** The line to open. */
    public String path() {
        return path;
    }

    /** Ends the reader (EOF on its standard input) and returns its summary. */
    public Summary stop() {
        if (summary != null) {
            return summary;
        }
        try {
            process.getOutputStream().close();
            if (!process.waitFor(10, TimeUnit.SECONDS)) {
                process.destroyForcibly();
                throw new IllegalStateException("simulated reader did not stop");
            }
            String text = Files.readString(errors.toPath());
            Matcher m = SUMMARY.matcher(text);
            if (!m.find()) {
                throw new IllegalStateException("no summary from the reader: " + text);
            }
            summary = new Summary(m.group(1), Long.parseLong(m.group(2)),
                Long.parseLong(m.group(3)), Long.parseLong(m.group(4)));
            return summary;
        } catch (IOException | InterruptedException e) {
            throw new IllegalStateException("cannot stop the simulated reader", e);
        } finally {
            errors.delete();
        }
    }

    @Override
    public void close() {
        if (summary != null) {
            return;
        }
        if (process.isAlive()) {
            stop();
        } else {
            errors.delete();
        }
    }
}
