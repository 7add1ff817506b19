#!/usr/bin/env python3
"""Fails when one of our own libraries defines a function or object weakly.

A weak definition lets a second definition replace it silently at link time,
so a stand-in could end up running in place of the real function (or the
other way round) without the linker saying so. Inline functions and template
instances are weak too, but the compiler puts each into a COMDAT group; what
this check looks for is a weak symbol defined in a section outside every
group, which only an explicit weak attribute (or #pragma weak) produces.

weak_definitions_in(paths) takes static libraries, object files or folders
(searched for *.o); link_inputs(build, target) lists what the build links
into a program.
"""
import os
import re
import subprocess
import sys


def objects(paths):
    for p in paths:
        if os.path.isdir(p):
            for root, _, files in os.walk(p):
                for f in sorted(files):
                    if f.endswith(".o"):
                        yield os.path.join(root, f)
        else:
            yield p


def weak_definitions(path):
    """(member, symbol) pairs of weak definitions outside COMDAT groups."""
    out = subprocess.run(["readelf", "-W", "-g", "-s", path], check=True, capture_output=True,
                         text=True).stdout
    found = []
    member = path
    grouped = set()
    for line in out.splitlines():
        m = re.match(r"^File: (.*)$", line)
        if m:
            member, grouped = m.group(1), set()
            continue
        m = re.match(r"^\s+\[\s*(\d+)\]\s+\S", line)
        if m and "Ndx" not in line:
            grouped.add(m.group(1))
            continue
        f = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(f) >= 8 and f[0].endswith(":") and f[4] == "WEAK" and f[3] in ("FUNC", "OBJECT"):
            if f[6] != "UND" and f[6] not in grouped:
                found.append((member, f[7]))
    return found


def weak_definitions_in(paths):
    """Demangled "name in member" texts of every weak definition; raises
    FileNotFoundError for a missing input and ValueError when no object is found."""
    seen = 0
    bad = []
    for path in objects(paths):
        if not os.path.exists(path):
            raise FileNotFoundError(path)
        seen += 1
        bad += weak_definitions(path)
    if seen == 0:
        raise ValueError("no objects in " + " ".join(paths))
    names = subprocess.run(["c++filt"], input="\n".join(s for _, s in bad), capture_output=True,
                           text=True).stdout.split("\n") if bad else []
    return [f"{n} in {m}" for n, (m, _) in zip(names, bad)]


def link_inputs(build, target):
    """The objects and our own libraries the build links into target (a path
    relative to the build folder, e.g. "main/ipcam_app"), read from build.ninja.
    A shared library of ours stands for the objects it was made from."""
    lines = open(os.path.join(build, "build.ninja")).read().split("\n")
    for i, line in enumerate(lines):
        if line.startswith(f"build {target}:"):
            break
    else:
        raise ValueError(f"{target} not in build.ninja")
    inputs = line.split(":", 1)[1].split("||")[0].split()[1:]
    out = []
    for word in inputs[:]:
        if word == "|" or os.path.isabs(word):  # system libraries are not ours
            continue
        path = os.path.join(build, word)
        if word.endswith(".o") or word.endswith(".a"):
            out.append(path)
        elif word.endswith(".so"):
            name = os.path.basename(word)[3:-3]
            out.append(os.path.join(build, os.path.dirname(word), "CMakeFiles", name + ".dir"))
    return out
