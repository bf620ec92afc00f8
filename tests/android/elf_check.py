#!/usr/bin/env python3
"""Checks one Android build of the library against what a device's loader and an app need.

    elf_check.py LIBRARY ABI BITS STUB_DIR JAVA_DIR

BITS is the ABI's word size (tools/android/facts.txt). STUB_DIR holds the stub libc.so, libdl.so,
libm.so and liblog.so of the ABI at the minimum API level. Prints each finding and exits 1 when there is one:
- NEEDED only libc.so, libdl.so, liblog.so (libm.so allowed); SONAME libIdentityCardUart.so;
- every LOAD segment aligned to 16 KB on the 64-bit ABIs (16 KB-page devices); no text
  relocations; a stack that is not executable;
- every undefined dynamic symbol defined by the stub of the library its version names, under
  that version node (an unversioned one: defined there without a version);
- every `native` method of the Java classes under JAVA_DIR exported under its JNI name.
"""
import os
import re
import subprocess
import sys

ALLOWED = {"libc.so", "libdl.so", "liblog.so", "libm.so"}
PAGE_16K = 16384


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True,
                          text=True).stdout


def dynamic_symbols(path):
    """(name, version or None, defined, bind) of every dynamic symbol."""
    symbols = []
    for line in readelf("--dyn-syms", path).splitlines():
        fields = line.split()
        if len(fields) < 8 or not re.fullmatch(r"\d+:", fields[0]):
            continue
        name, _, version = fields[7].partition("@")
        symbols.append((name, version.lstrip("@") or None, fields[6] != "UND", fields[4]))
    return symbols


def needed_versions(path):
    """{version index: (file, node)} from the version-needs section."""
    needs, current = {}, None
    for line in readelf("-V", path).splitlines():
        file_match = re.search(r"File: (\S+)", line)
        if file_match:
            current = file_match.group(1)
            continue
        node = re.search(r"Name: (\S+)\s+Flags: \S+\s+Version: (\d+)", line)
        if node and current:
            needs[int(node.group(2))] = (current, node.group(1))
    return needs


def undefined_with_files(path):
    """(name, file or None, node or None, bind) of every undefined dynamic symbol."""
    needs = needed_versions(path)
    out = []
    for line in readelf("--dyn-syms", path).splitlines():
        match = re.match(r"\s*\d+:\s+\S+\s+\S+\s+\S+\s+(\S+)\s+\S+\s+UND\s+(\S+)(?:\s+\((\d+)\))?",
                         line)
        if not match:
            continue
        bind, name, index = match.groups()
        name = name.split("@")[0]
        if index is None:
            out.append((name, None, None, bind))
        else:
            file, node = needs.get(int(index), (None, None))
            out.append((name, file, node, bind))
    return out


def jni_part(text):
    out = []
    for ch in text:
        if ch == "_":
            out.append("_1")
        elif ch == ";":
            out.append("_2")
        elif ch == "[":
            out.append("_3")
        elif ch.isascii() and ch.isalnum():
            out.append(ch)
        else:
            out.append("_0%04x" % ord(ch))
    return "".join(out)


def java_natives(java_dir):
    """JNI names (short form) of every native method declared in the Java sources."""
    names = []
    for root, _, files in os.walk(java_dir):
        for file in sorted(files):
            if not file.endswith(".java"):
                continue
            text = open(os.path.join(root, file), encoding="utf-8").read()
            text = re.sub(r"/\*.*?\*/|//[^\n]*", " ", text, flags=re.S)
            package = re.search(r"\bpackage\s+([\w.]+)\s*;", text)
            cls = file[:-len(".java")]
            prefix = "Java_" + "_".join(
                jni_part(p) for p in ((package.group(1).split(".") if package else []) + [cls]))
            for method in re.finditer(r"\bnative\b[^;{}()=]*?\b(\w+)\s*\(", text):
                names.append((f"{package.group(1) + '.' if package else ''}{cls}.{method.group(1)}",
                              prefix + "_" + jni_part(method.group(1))))
    return names


def main():
    lib, abi, bits, stub_dir, java_dir = sys.argv[1:6]
    findings = []
    dynamic = readelf("-d", lib)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    extra = sorted(set(needed) - ALLOWED)
    if extra:
        findings.append(f"needs libraries beyond libc.so, libdl.so, liblog.so, libm.so: {extra}")
    soname = re.findall(r"\(SONAME\)\s+Library soname: \[(.+?)\]", dynamic)
    if soname != ["libIdentityCardUart.so"]:
        findings.append(f"SONAME is {soname}, not libIdentityCardUart.so")
    if re.search(r"\(TEXTREL\)|FLAGS\).*TEXTREL", dynamic):
        findings.append("has text relocations")

    stack = None
    for line in readelf("-l", lib).splitlines():
        fields = line.split()
        if fields[:1] == ["LOAD"]:
            offset, vaddr, align = int(fields[1], 16), int(fields[2], 16), int(fields[-1], 16)
            congruent = offset % PAGE_16K == vaddr % PAGE_16K
            if bits == "64" and (align % PAGE_16K or not congruent):
                findings.append(
                    f"LOAD segment at {fields[2]} is not 16 KB aligned (align {fields[-1]})")
        elif fields[:1] == ["GNU_STACK"]:
            stack = " ".join(fields[6:-1])
    if stack is None:
        findings.append("has no GNU_STACK header: the loader would make the stack executable")
    elif "E" in stack:
        findings.append("asks for an executable stack")

    offered = {}
    for file in needed:
        stub = os.path.join(stub_dir, file)
        if os.path.exists(stub):
            offered[file] = {(n, v) for n, v, d, _ in dynamic_symbols(stub) if d}
    unresolved = []
    for name, file, node, bind in undefined_with_files(lib):
        if file is None:
            if not any((name, None) in defs for defs in offered.values()):
                unresolved.append(f"{name} (unversioned{', weak' if bind == 'WEAK' else ''})")
        elif (name, node) not in offered.get(file, set()):
            unresolved.append(f"{name}@{node} from {file}")
    if unresolved:
        findings.append("undefined symbols the API level's stubs do not offer: " +
                        ", ".join(unresolved))

    exported = {n for n, _, d, _ in dynamic_symbols(lib) if d}
    natives = java_natives(java_dir)
    if not natives:
        findings.append(f"no native methods found under {java_dir}")
    for method, name in natives:
        if name not in exported and not any(e.startswith(name + "__") for e in exported):
            findings.append(f"native method {method} is not exported ({name})")

    for finding in findings:
        print(f"{abi}: {finding}")
    print(f"{abi}: NEEDED {' '.join(needed)}; {len(natives)} native methods; "
          f"{len(undefined_with_files(lib))} undefined symbols checked against the stubs")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
