#!/usr/bin/env python3
"""ipcam_app holds no weak definition of a function or object of ours.

A weak definition would let a stand-in run silently in place of the real
function (or the other way round). The check first proves on two small
objects that it tells an explicit weak definition from an inline function,
then reads every object and library of ours that ipcam_app is linked from.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from weak_definitions import link_inputs, weak_definitions_in  # noqa: E402

FIXTURE = """
__attribute__((weak)) int stand_in() { return 0; }
inline int shared_inline() { return 1; }
template <class T> T twice(T v) { return v + v; }
int real() { return shared_inline() + twice(2); }
"""


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "fixture.cpp")
        with open(src, "w") as f:
            f.write(FIXTURE)
        obj = os.path.join(tmp, "fixture.o")
        subprocess.run(["c++", "-c", "-O0", src, "-o", obj], check=True)
        found = weak_definitions_in([obj])
        if [f.split(" in ")[0] for f in found] != ["stand_in()"]:
            print(f"FAIL the check on a fixture found {found}, expected only stand_in()")
            failed += 1
        else:
            print("ok   an explicit weak definition is found, inline and template code is not")

    build = os.environ["IPCAM_BUILD"]
    inputs = link_inputs(build, "main/ipcam_app")
    if not any(p.endswith("libipcam_core.a") for p in inputs):
        print(f"FAIL ipcam_app's inputs lack libipcam_core.a: {inputs}")
        return 1
    found = weak_definitions_in(inputs)
    for f in found:
        print(f"FAIL weak definition: {f}")
    if found:
        failed += 1
    else:
        print(f"ok   no weak definition in {len(inputs)} inputs of ipcam_app")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
