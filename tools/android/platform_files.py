#!/usr/bin/env python3
"""Copies the part of Android's platform files that the build without an NDK reads into the
repository (tools/android/platform/), unchanged:

    python3 tools/android/platform_files.py FULL_PLATFORM_DIR tools/android/platform

From FULL_PLATFORM_DIR (bionic/, liblog/, jni/ as Android's repositories hold them, each with
its REVISION file): the C library's headers whole, Android's own kernel headers, of the kernel's user-space headers those
that the C library's headers include (directly or through one another, for the asm-* folders of
the ABIs in tools/android/facts.txt) and the serial ones below, the symbol maps of libc, libdl,
libm and liblog, liblog's header and jni.h. Everything else of the kernel's headers (graphics,
sound, RDMA, ...) no build here includes. Prints the count and size of what it copied.
"""
import os
import re
import shutil
import sys

# Kernel headers for serial lines that the C library's headers do not include themselves.
SERIAL_HEADERS = ["linux/serial.h", "linux/serial_core.h", "linux/serial_reg.h", "linux/tty_flags.h"]
WHOLE = ["bionic/REVISION", "bionic/libc/include", "bionic/libc/kernel/android/uapi",
         "bionic/libc/libc.map.txt",
         "bionic/libdl/libdl.map.txt", "bionic/libm/libm.map.txt", "liblog/REVISION",
         "liblog/include", "liblog/liblog.map.txt", "jni/REVISION", "jni/jni.h"]
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def asm_folders(facts):
    with open(facts) as f:
        return [line.split()[5] for line in f if line.startswith("abi ")]


def files_below(path):
    if os.path.isfile(path):
        return [path]
    return [os.path.join(d, name) for d, _, names in os.walk(path) for name in names]


def kernel_closure(libc, asms):
    """The kernel headers (paths below libc) that libc/include reaches, with SERIAL_HEADERS."""
    roots = ["include", "kernel/uapi", "kernel/android/uapi"]

    def resolve(name, including):
        found = []
        candidates = [os.path.join(os.path.dirname(including), name)]
        candidates += [os.path.join(r, name) for r in roots]
        if name.startswith("asm/"):
            candidates += [os.path.join("kernel/uapi", a, name) for a in asms]
        for c in candidates:
            c = os.path.normpath(c)
            if os.path.isfile(os.path.join(libc, c)):
                found.append(c)
        return found

    todo = [os.path.relpath(f, libc) for f in files_below(os.path.join(libc, "include"))]
    todo += [os.path.join("kernel/uapi", h) for h in SERIAL_HEADERS]
    seen = set(todo)
    while todo:
        path = todo.pop()
        with open(os.path.join(libc, path), errors="replace") as f:
            text = f.read()
        for name in INCLUDE.findall(text):
            for found in resolve(name, path):
                if found not in seen:
                    seen.add(found)
                    todo.append(found)
    return sorted(p for p in seen if p.startswith("kernel/"))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    full, out = sys.argv[1], sys.argv[2]
    facts = os.path.join(os.path.dirname(os.path.abspath(__file__)), "facts.txt")
    copied = []
    for part in WHOLE:
        copied += [os.path.relpath(f, full) for f in files_below(os.path.join(full, part))]
    libc = os.path.join(full, "bionic/libc")
    copied += [os.path.join("bionic/libc", p) for p in kernel_closure(libc, asm_folders(facts))]
    for old in ("bionic", "liblog", "jni"):
        shutil.rmtree(os.path.join(out, old), ignore_errors=True)
    for rel in copied:
        os.makedirs(os.path.dirname(os.path.join(out, rel)), exist_ok=True)
        shutil.copy2(os.path.join(full, rel), os.path.join(out, rel))
    size = sum(os.path.getsize(os.path.join(out, rel)) for rel in copied)
    print(f"{len(copied)} files, {size} bytes, in {out}")


if __name__ == "__main__":
    main()
