package idcardtest;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import idcardtest.support.SimReader;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The documents' Java as an app developer meets it, read from README.md and docs/*.md at test
 * time: the declarations shown are those of the files in java/, and the README's example
 * programs, saved next to a copy of those files, compile and run against the simulated reader as
 * the README says.
 */
class ReadmeTest {
    static final Path ROOT = Paths.get(System.getProperty("idcard.root"));
    static final Path SOURCES = Paths.get(System.getProperty("idcard.sources"));
    static final String LIBRARY_DIR = System.getProperty("idcard.library");
    static final Path JDK_BIN = Paths.get(System.getProperty("java.home"), "bin");

    @TempDir Path dir;

    /** The README and the documents in docs/. */
    static List<Path> documents() throws IOException {
        List<Path> out = new ArrayList<>(List.of(ROOT.resolve("README.md")));
        try (Stream<Path> docs = Files.list(ROOT.resolve("docs"))) {
            docs.filter(f -> f.toString().endsWith(".md")).sorted().forEach(out::add);
        }
        return out;
    }

    /** The one java block of the documents that contains the text. */
    static String javaBlock(String containing) throws IOException {
        Pattern java = Pattern.compile("(?ms)^```java\n(.*?)^```$");
        List<String> found = new ArrayList<>();
        for (Path document : documents()) {
            Matcher block = java.matcher(Files.readString(document));
            while (block.find()) {
                if (block.group(1).contains(containing)) {
                    found.add(block.group(1));
                }
            }
        }
        assertEquals(1, found.size(), "java blocks in the documents containing " + containing);
        return found.get(0);
    }

    /** The files an app copies: everything under java/com. */
    static List<Path> declarationFiles() throws IOException {
        try (Stream<Path> files = Files.walk(SOURCES.resolve("com"))) {
            return files.filter(f -> f.toString().endsWith(".java"))
                .sorted()
                .collect(Collectors.toList());
        }
    }

    static final Pattern DECLARATION = Pattern.compile(
        "package [\\w.]+;|public class \\w+|static \\{[^}]*\\}|(?:public|static)[^;{}]*;");

    /**
     * Package lines, class headers, static blocks and member declarations, comments and private
     * members (which no app sees) dropped.
     */
    static Set<String> declarations(String java) {
        String text = java.replaceAll("(?s)/\\*.*?\\*/", " ")
                          .replaceAll("//[^\n]*", " ")
                          .replaceAll("private [^;{}=]*(=[^;{}]*)?;", " ")
                          .replaceAll("\\s+", " ")
                          .replace("( ", "(")
                          .replace(" )", ")");
        Set<String> out = new TreeSet<>();
        Matcher m = DECLARATION.matcher(text);
        while (m.find()) out.add(m.group());
        return out;
    }

    @Test
    void declarationsAreThoseOfTheFiles() throws IOException {
        Set<String> files = new TreeSet<>();
        for (Path file : declarationFiles()) files.addAll(declarations(Files.readString(file)));
        assertEquals(files, declarations(javaBlock("package com.zarn.idCardUartDevice;")));
    }

    /** Runs a program of the JDK; its output (both streams) as lines, shown in this log too. */
    static List<String> run(String... command) throws Exception {
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        process.getOutputStream().close();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(process.waitFor(60, TimeUnit.SECONDS), "still running: " + command[0]);
        System.out.print(output); // the runner checks it for -Xcheck:jni reports
        List<String> lines = output.lines().collect(Collectors.toList());
        assertEquals(0, process.exitValue(), String.join(" ", command) + " said " + lines);
        return lines;
    }

    /** Copies java/com next to the README's program NAME and compiles them into classes/. */
    void compileWithTheDeclarations(String name) throws Exception {
        List<String> javac = new ArrayList<>(List.of(JDK_BIN.resolve("javac").toString(),
            "-Xlint:all", "-Werror", "-d", dir.resolve("classes").toString()));
        for (Path file : declarationFiles()) {
            Path copy = dir.resolve(SOURCES.relativize(file));
            Files.createDirectories(copy.getParent());
            javac.add(Files.copy(file, copy, StandardCopyOption.REPLACE_EXISTING).toString());
        }
        Path program = dir.resolve(name + ".java");
        Files.writeString(program, javaBlock("public class " + name));
        javac.add(program.toString());
        assertEquals(List.of(), run(javac.toArray(new String[0])), "javac's messages");
    }

    @Test
    void readerExampleRunsAgainstTheSimulatedReader() throws Exception {
        compileWithTheDeclarations("ReadWithReader");
        try (SimReader reader = SimReader.start("answer")) {
            assertEquals(Collections.nCopies(4, "answer of 10 bytes"),
                runExample("ReadWithReader", reader.path()));
            assertEquals(4, reader.stop().commands(), "commands the reader saw");
        }
        try (SimReader reader = SimReader.start("silent")) {
            assertEquals(List.of("NO_ANSWER: no answer within 5 s, 0 bytes received"),
                runExample("ReadWithReader", reader.path()));
        }
    }

    @Test
    void exampleProgramRunsAgainstTheSimulatedReader() throws Exception {
        // As the README says: copy java/com, save the program as ReadCard.java, compile, run.
        compileWithTheDeclarations("ReadCard");
        try (SimReader reader = SimReader.start("answer")) {
            assertEquals(List.of("answer of 10 bytes: aaaaaa9669000390009f"),
                runExample("ReadCard", reader.path()));
            assertEquals(1, reader.stop().commands(), "commands the reader saw");
        }
        String missing = dir.resolve("no-reader-here").toString();
        List<String> said = runExample("ReadCard", missing);
        assertTrue(said.contains("cannot open " + missing), "the program said " + said);
    }

    /** Runs a compiled README program on a device, as the README runs it. */
    List<String> runExample(String name, String device) throws Exception {
        return run(JDK_BIN.resolve("java").toString(), "-Xcheck:jni",
            "-Djava.library.path=" + LIBRARY_DIR, "-cp", dir.resolve("classes").toString(), name,
            device);
    }
}
