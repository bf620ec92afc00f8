package com.zarn.idCardUartDevice;

import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Random;

/**
 * Loads the library's native code for its classes (and for the desktop test kit): from the
 * system's library path as {@link System#loadLibrary} finds it, which is how an Android app
 * loads it from its APK; and otherwise, on a desktop JVM, from the test jar itself, which
 * carries the Linux x86_64 and Linux aarch64 libraries under {@code native/linux-x86_64/} and
 * {@code native/linux-aarch64/}. Those for the JVM's processor are extracted once into a new
 * folder only the user may enter, under {@code java.io.tmpdir}, and removed when the JVM exits.
 */
public final class NativeLoader {
    /** The platforms the test jar has libraries for: os.arch, and the jar's folder. */
    private static final String[][] FOLDERS = {{"amd64", "/native/linux-x86_64/"},
        {"x86_64", "/native/linux-x86_64/"}, {"aarch64", "/native/linux-aarch64/"}};

    private static final String LIST = "libraries.txt";

    private static File extracted; // guarded by NativeLoader.class

    private NativeLoader() {}

    /**
     * Loads {@code lib<name>.so}: from {@code java.library.path}, else from the jar.
     *
     * @throws UnsatisfiedLinkError when neither has it; on a platform the jar's libraries are
     *     not for, the message names the one they are for
     */
    public static void load(String name) {
        try {
            System.loadLibrary(name);
            return;
        } catch (UnsatisfiedLinkError notOnPath) {
            if (NativeLoader.class.getResource(FOLDERS[0][1] + LIST) == null) {
                throw notOnPath; // no jar of libraries: an app's own build, say
            }
            loadFromJar(name, notOnPath);
        }
    }

    private static void loadFromJar(String name, UnsatisfiedLinkError notOnPath) {
        String os = System.getProperty("os.name", "");
        String arch = System.getProperty("os.arch", "");
        String jarFolder = null;
        for (String[] f : FOLDERS) {
            if (os.startsWith("Linux") && arch.equals(f[0])) {
                jarFolder = f[1];
            }
        }
        if (jarFolder == null) {
            UnsatisfiedLinkError e = new UnsatisfiedLinkError("lib" + name + ".so: not on "
                + "java.library.path, and the libraries in this jar are for Linux x86_64 and "
                + "Linux aarch64 JVMs only, not " + os + " " + arch);
            e.initCause(notOnPath);
            throw e;
        }
        File library;
        try {
            library = new File(folder(jarFolder), "lib" + name + ".so");
        } catch (IOException failed) {
            String why = failed.getMessage();
            UnsatisfiedLinkError e = new UnsatisfiedLinkError(
                "lib" + name + ".so: cannot extract the libraries of this jar: " + why);
            e.initCause(failed);
            throw e;
        }
        if (!library.isFile()) {
            throw new UnsatisfiedLinkError(
                "lib" + name + ".so: neither on java.library.path nor in this jar");
        }
        try {
            System.load(library.getPath());
        } catch (UnsatisfiedLinkError failed) {
            String mount = noexecMount(library.getParentFile());
            if (mount == null) {
                throw failed;
            }
            UnsatisfiedLinkError e = new UnsatisfiedLinkError("lib" + name + ".so: cannot be "
                + "loaded from " + library.getParent() + ": " + mount + " is mounted noexec. Set "
                + "the java.io.tmpdir property to a folder elsewhere for the tests' JVM (in "
                + "Gradle: test { systemProperty 'java.io.tmpdir', \"$buildDir/tmp\" })");
            e.initCause(failed);
            throw e;
        }
    }

    /**
     * The mount point of the file system that holds {@code dir} when it is mounted noexec (no
     * program or library may be mapped from it), else null.
     */
    static String noexecMount(File dir) {
        String path;
        try {
            path = dir.getCanonicalPath();
        } catch (IOException e) {
            return null;
        }
        String best = null;
        boolean noexec = false;
        try (BufferedReader in = new BufferedReader(new InputStreamReader(
                 new FileInputStream("/proc/self/mountinfo"), StandardCharsets.UTF_8))) {
            for (String line; (line = in.readLine()) != null;) {
                // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT MOUNT-OPTIONS ...
                String[] f = line.split(" ");
                if (f.length < 6) {
                    continue;
                }
                String point = f[4].replace("\\040", " ");
                boolean under =
                    path.equals(point) || point.equals("/") || path.startsWith(point + "/");
                if (under && (best == null || point.length() >= best.length())) {
                    best = point;
                    noexec = ("," + f[5] + ",").contains(",noexec,");
                }
            }
        } catch (IOException e) {
            return null;
        }
        return noexec ? best : null;
    }

    /** The folder of the extracted libraries of jarFolder, made on the first call. */
    private static synchronized File folder(String jarFolder) throws IOException {
        if (extracted != null) {
            return extracted;
        }
        List<String> names = list(jarFolder);
        File dir = privateFolder();
        for (String file : names) {
            File to = new File(dir, file);
            to.deleteOnExit(); // after the folder's: removed before it
            if (!to.createNewFile()) {
                throw new IOException(to + " appeared in the new folder");
            }
            try (InputStream in = NativeLoader.class.getResourceAsStream(jarFolder + file);
                 OutputStream out = new FileOutputStream(to)) {
                if (in == null) {
                    throw new IOException(jarFolder + file + " is listed but not in the jar");
                }
                byte[] buffer = new byte[65536];
                for (int n; (n = in.read(buffer)) > 0;) {
                    out.write(buffer, 0, n);
                }
            }
        }
        extracted = dir;
        return dir;
    }

    private static List<String> list(String jarFolder) throws IOException {
        List<String> names = new ArrayList<>();
        try (InputStream in = NativeLoader.class.getResourceAsStream(jarFolder + LIST)) {
            if (in == null) {
                throw new IOException(jarFolder + LIST + " is not in the jar");
            }
            ByteArrayOutputStream text = new ByteArrayOutputStream();
            byte[] buffer = new byte[4096];
            for (int n; (n = in.read(buffer)) > 0;) {
                text.write(buffer, 0, n);
            }
            for (String line : new String(text.toByteArray(), StandardCharsets.UTF_8).split("\n")) {
                String file = line.trim();
                if (file.isEmpty() || file.startsWith("#")) {
                    continue;
                }
                if (file.contains("/") || file.startsWith(".")) {
                    throw new IOException(
                        jarFolder + LIST + " names '" + file + "', not a file name");
                }
                names.add(file);
            }
        }
        return names;
    }

    /**
     * A new folder under java.io.tmpdir that only this user may read, write or enter. It is
     * made under a name nobody could guess and narrowed before anything is put in it, and it
     * must still be empty then.
     */
    private static File privateFolder() throws IOException {
        File tmp = new File(System.getProperty("java.io.tmpdir"));
        Random random = new SecureRandom();
        for (int attempt = 0; attempt < 100; attempt++) {
            File dir =
                new File(tmp, String.format(Locale.ROOT, "idcarduart-%016x", random.nextLong()));
            if (!dir.mkdir()) {
                continue;
            }
            dir.deleteOnExit();
            boolean narrowed = dir.setReadable(false, false) && dir.setWritable(false, false)
                && dir.setExecutable(false, false) && dir.setReadable(true, true)
                && dir.setWritable(true, true) && dir.setExecutable(true, true);
            String[] inside = dir.list();
            if (!narrowed || inside == null || inside.length != 0) {
                throw new IOException("cannot make " + dir + " private to this user");
            }
            return dir;
        }
        throw new IOException("cannot make a new folder in " + tmp);
    }
}
