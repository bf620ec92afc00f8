package idcardtest.support;

import java.util.ArrayList;
import java.util.List;

/** The Android log lines written in this process, as the library's liblog delivers them. */
public final class LogCapture {
    public static final int DEBUG = 3;

    /** One line: its priority, its tag and its message exactly as formatted. */
    public record Line(int priority, String tag, String message) {
        @Override
        public String toString() {
            return priority + "/" + tag + ": " + message.replace("\n", "\\n");
        }
    }

    private LogCapture() {}

    /** Starts capturing, dropping anything captured before. */
    public static void start() {
        TestNative.captureLog();
        TestNative.takeLog();
    }

    /** The lines written since the last call (or start()). */
    public static List<Line> take() {
        List<Line> lines = new ArrayList<>();
        for (String raw : TestNative.takeLog()) {
            String[] parts = raw.split("\t", 3);
            lines.add(new Line(Integer.parseInt(parts[0]), parts[1], parts[2]));
        }
        return lines;
    }

    /** The end of a failed exchange's line whose look for other holders stopped at its budget. */
    public static final String LOOK_CUT = "; the look for other holders stopped after 50 ms";

    /**
     * take(), with the note of a look for other holders cut short taken off the lines' ends (a
     * loaded machine may starve the look of time): for cases about something else.
     */
    public static List<Line> takeWholeOrCutLook() {
        List<Line> lines = new ArrayList<>();
        for (Line line : take()) {
            String message = line.message().replaceFirst(
                "; the look for other holders stopped after \\d+ ms$", "");
            lines.add(new Line(line.priority(), line.tag(), message));
        }
        return lines;
    }

    /** A DEBUG line under the tag "clog", as every line of the decoder entry is. */
    public static Line clog(String message) {
        return new Line(DEBUG, "clog", message);
    }
}
