#!/usr/bin/env python3
"""Writes the source and the version script of a stub shared library from an Android symbol map.

    stubgen.py MAP ARCH API STUB_C VERSION_SCRIPT

A stub defines every name an app may link against on ARCH at API level API, under the version
node the map gives; it is linked against, never run. The rules are the platform's own:
- a version node is left out when it is private (its name ends in _PRIVATE or _PLATFORM), or its
  tags leave it out; a name is left out when its tags leave it out;
- tags leave an entry out when they say platform-only or draft, when they name a mode (apex,
  systemapi, llndk: not for apps), when they name architectures other than ARCH, or when the
  level it was introduced at (introduced=N, overridden by introduced-ARCH=N) is above API;
- `var` marks data, `weak` a weak definition;
- versioned=N: below level N the name is defined without a version.
"""
import re
import sys

ARCHES = ("arm", "arm64", "riscv64", "x86", "x86_64")
MODES = ("apex", "systemapi", "llndk")


def tags_of(line):
    _, _, comment = line.partition("#")
    return comment.split()


def level_of(tags, key, arch):
    """The level a key=N tag gives, the key-ARCH=N form winning; None without one."""
    common = specific = None
    for tag in tags:
        name, _, value = tag.partition("=")
        if name == key:
            common = int(value)
        elif name == key + "-" + arch:
            specific = int(value)
    return specific if specific is not None else common


def left_out(tags, arch, api):
    if "platform-only" in tags or "draft" in tags:
        return True
    if any(mode in tags for mode in MODES):
        return True
    named = [tag for tag in tags if tag in ARCHES]
    if named and arch not in named:
        return True
    introduced = level_of(tags, "introduced", arch)
    return introduced is not None and introduced > api


def versioned(tags, api):
    level = level_of(tags, "versioned", "")
    return level is None or api >= level


def parse(path):
    """Yields (node, base, tags, [(name, tags)]) for every version node of the map."""
    lines = [l for l in open(path) if l.strip() and not l.strip().startswith("#")]
    i = 0
    while i < len(lines):
        line = lines[i]
        if "{" not in line:
            sys.exit(f"{path}: unexpected line outside a version node: {line.strip()}")
        node, node_tags, names = line.split("{")[0].strip(), tags_of(line), []
        exported, cxx = True, False
        i += 1
        while i < len(lines):
            line = lines[i]
            i += 1
            if "}" in line:
                if cxx:
                    cxx = False
                    continue
                base = line.partition("}")[2].partition("#")[0].strip().rstrip(";").strip()
                yield node, base or None, node_tags, names
                break
            if 'extern "C++"' in line:
                cxx = True
            elif not cxx and re.match(r"\s*(global|local)\s*:", line):
                exported = line.strip().startswith("global")
            elif exported and not cxx:
                names.append((line.partition(";")[0].strip(), tags_of(line)))
        else:
            sys.exit(f"{path}: version node {node} is not closed")


def main():
    path, arch, api, stub_c, script = sys.argv[1:6]
    api = int(api)
    if arch not in ARCHES:
        sys.exit(f"unknown architecture {arch}")
    seen = set()
    with open(stub_c, "w") as source, open(script, "w") as nodes:
        for node, base, node_tags, names in parse(path):
            if node.endswith(("_PRIVATE", "_PLATFORM")) or left_out(node_tags, arch, api):
                continue
            kept = [(name, tags) for name, tags in names if not left_out(tags, arch, api)]
            listed = [name for name, tags in kept if versioned(tags, api)]
            node_versioned = versioned(node_tags, api)
            if listed and node_versioned:
                nodes.write(node + " {\n  global:\n")
                nodes.writelines(f"    {name};\n" for name in listed)
                nodes.write("}" + (" " + base if base else "") + ";\n")
            for name, tags in kept:
                if name in seen:
                    sys.exit(f"{path}: {name} is defined twice")
                seen.add(name)
                weak = "__attribute__((weak)) " if "weak" in tags else ""
                if "var" in tags:
                    source.write(f"{weak}int {name} = 0;\n")
                else:
                    source.write(f"{weak}void {name}(void) {{}}\n")


if __name__ == "__main__":
    main()
