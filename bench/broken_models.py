#!/usr/bin/env python3
"""Runs harvo on broken copies of a model in every point format and prints a
table of what each run did.

    bench/broken_models.py HARVO MODEL.m WORKDIR

Converts MODEL.m with bench/convert_model.py into WORKDIR, then writes, for
ASCII PLY, binary little- and big-endian PLY, OFF, OBJ and XYZ, five broken
copies: empty, header only (the lines before the first vertex; XYZ the
optional count line alone), truncated
body (the first half of the vertex data, cut inside a value), wrong counts
(the vertex count one too large; OBJ, which has no count, a face naming
vertex n + 1; XYZ a leading count line one too large) and binary garbage
(4 KiB of seeded random bytes). Each runs as `HARVO FILE q.txt b.txt` in a
folder that holds an earlier q.txt and b.txt; the table gives the exit
status, the lines on standard output and standard error, whether q.txt and
b.txt still hold their earlier bytes and whether any other file appeared.
Exit status 1 when a run did not fail with one line on standard error and
nothing written.
"""

import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def header_end(data, fmt):
    """Offset of the first vertex byte of a file written by convert_model.py."""
    if fmt == "ply":
        return data.index(b"end_header\n") + len(b"end_header\n")
    lines = {"off": 2, "obj": 1, "xyz": 0}[fmt]
    at = 0
    for _ in range(lines):
        at = data.index(b"\n", at) + 1
    return at


def broken_copies(path, fmt, n):
    data = open(path, "rb").read()
    start = header_end(data, fmt)
    body = data[start:]
    half = start + len(body) // 2
    if fmt != "ply" or b"ascii" in data[:start]:
        # Cut inside a value: one byte after a digit that follows a digit.
        while not (data[half - 1:half].isdigit() and data[half:half + 1].isdigit()):
            half += 1
    if fmt == "ply":
        wrong = data.replace(b"element vertex %d\n" % n, b"element vertex %d\n" % (n + 1), 1)
    elif fmt == "off":
        wrong = data.replace(b"\n%d 0 0\n" % n, b"\n%d 0 0\n" % (n + 1), 1)
    elif fmt == "obj":
        wrong = data + b"f 1 2 %d\n" % (n + 1)
    else:
        wrong = b"%d\n" % (n + 1) + data
    garbage = random.Random(16).randbytes(4096)
    # XYZ has no header but an optional count line.
    header = b"%d\n" % n if fmt == "xyz" else data[:start]
    return [("empty", b""), ("header only", header), ("truncated body", data[:half]),
            ("wrong counts", wrong), ("binary garbage", garbage)]


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: broken_models.py HARVO MODEL.m WORKDIR")
    harvo, model, work = sys.argv[1], sys.argv[2], sys.argv[3]
    converted = os.path.join(work, "formats")
    subprocess.run([sys.executable, os.path.join(HERE, "convert_model.py"), model, converted],
                   check=True, stdout=subprocess.DEVNULL)
    name = os.path.splitext(os.path.basename(model))[0]
    n = sum(1 for line in open(model, encoding="latin-1") if line.startswith("Vertex "))
    formats = [("PLY ASCII", ".ply", "ply"), ("PLY binary LE", "_le.ply", "ply"),
               ("PLY binary BE", "_be.ply", "ply"), ("OFF", ".off", "off"),
               ("OBJ", ".obj", "obj"), ("XYZ", ".xyz", "xyz")]
    earlier_q, earlier_b = b"earlier q\n", b"earlier b "
    print("| format | broken | exit | stdout lines | stderr (all of it) | q.txt, b.txt | other files |")
    print("|---|---|---|---|---|---|---|")
    bad = 0
    for label, suffix, fmt in formats:
        source = os.path.join(converted, name + suffix)
        for kind, data in broken_copies(source, fmt, n):
            run_dir = os.path.join(work, "runs", (label + " " + kind).replace(" ", "_"))
            os.makedirs(run_dir, exist_ok=True)
            for f in os.listdir(run_dir):
                os.remove(os.path.join(run_dir, f))
            model_path = os.path.join(run_dir, "model." + fmt)
            open(model_path, "wb").write(data)
            q, b = os.path.join(run_dir, "q.txt"), os.path.join(run_dir, "b.txt")
            open(q, "wb").write(earlier_q)
            open(b, "wb").write(earlier_b)
            done = subprocess.run([harvo, model_path, q, b], capture_output=True)
            out = done.stdout.decode("utf-8", "replace")
            err = done.stderr.decode("utf-8", "replace")
            kept = open(q, "rb").read() == earlier_q and open(b, "rb").read() == earlier_b
            others = sorted(set(os.listdir(run_dir)) - {"q.txt", "b.txt",
                                                       os.path.basename(model_path)})
            shown = err.rstrip("\n").replace(run_dir + "/", "").replace("|", "\\|")
            print("| %s | %s | %d | %d | `%s` | %s | %s |"
                  % (label, kind, done.returncode, len(out.splitlines()),
                     shown, "earlier bytes" if kept else "CHANGED", ", ".join(others) or "none"))
            if done.returncode == 0 or err.count("\n") != 1 or out or not kept or others:
                bad += 1
    print("\n%d of %d broken files did not fail cleanly" % (bad, 5 * len(formats)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
