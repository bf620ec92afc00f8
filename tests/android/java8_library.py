#!/usr/bin/env python3
"""Makes a Java 8 library jar for a shrinker from a JDK's lib/ct.sym.

    java8_library.py CT_SYM OUT_JAR

ct.sym holds the signatures of every earlier release's classes, as class files of the JDK's own
version, in folders named by the releases they belong to ("879A/java.base/java/lang/Object.sig"
is in releases 8, 7, 9 and 10). The classes of java.base in release 8 are written to OUT_JAR as
.class files of version 52, which a shrinker that predates the JDK can read: the signatures
carry no code, and release 8's have no attribute that version 52 lacks.
"""
import re
import sys
import zipfile

JAVA8_BASE = re.compile(r"^[0-9A-Z]*8[0-9A-Z]*/java\.base/(.+)\.sig$")


def main():
    ct_sym, out = sys.argv[1], sys.argv[2]
    written = set()
    with zipfile.ZipFile(ct_sym) as source, zipfile.ZipFile(out, "w") as jar:
        for name in source.namelist():
            match = JAVA8_BASE.match(name)
            if not match or match.group(1) in written:
                continue
            data = bytearray(source.read(name))
            if data[:4] != b"\xca\xfe\xba\xbe":
                print(f"{name} is no class file", file=sys.stderr)
                return 1
            data[4:8] = (0, 0, 0, 52)  # minor 0, major 52: Java 8
            jar.writestr(match.group(1) + ".class", bytes(data))
            written.add(match.group(1))
    if "java/lang/Object" not in written:
        print(f"{ct_sym} has no Java 8 java.lang.Object", file=sys.stderr)
        return 1
    print(f"{out}: {len(written)} classes of Java 8's java.base")
    return 0


if __name__ == "__main__":
    sys.exit(main())
