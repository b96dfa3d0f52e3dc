#!/usr/bin/env python3
"""Writes the vertices of an M model in the other point formats harvo reads.

    bench/convert_model.py MODEL.m OUTDIR

writes OUTDIR/NAME.ply (ASCII), NAME_le.ply and NAME_be.ply (binary little-
and big-endian, double x y z), NAME.off, NAME.obj and NAME.xyz, NAME being
MODEL's base name. The vertices are the "Vertex" lines' x, y, z in file
order, as harvo's M reader takes them (a line whose first field is "Vertex"
and that has at least five fields). Text formats print each coordinate with
repr(), the shortest text that reads back to the same double, and the binary
ones store the doubles themselves, so every file reads to the same bits as
the M model. Exit status 1 with a message when MODEL has no vertex line.
"""

import os
import struct
import sys


def read_m(path):
    vertices = []
    with open(path, encoding="latin-1") as f:
        for line in f:
            fields = line.split(" ")
            fields = [x for x in fields if x not in ("", "\n")]
            if len(fields) < 5 or fields[0] != "Vertex":
                continue
            try:
                vertices.append(tuple(float(x) for x in fields[2:5]))
            except ValueError:
                continue  # the M reader skips it as well
    return vertices


def text(v):
    return " ".join(repr(c) for c in v)


def ply_header(fmt, n):
    return ("ply\nformat %s 1.0\ncomment converted from an M model\n"
            "element vertex %d\nproperty double x\nproperty double y\n"
            "property double z\nend_header\n" % (fmt, n)).encode("ascii")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: convert_model.py MODEL.m OUTDIR")
    model, outdir = sys.argv[1], sys.argv[2]
    vertices = read_m(model)
    if not vertices:
        sys.exit("convert_model.py: no vertex line in %s" % model)
    name = os.path.splitext(os.path.basename(model))[0]
    os.makedirs(outdir, exist_ok=True)
    out = lambda suffix: os.path.join(outdir, name + suffix)
    n = len(vertices)

    with open(out(".ply"), "wb") as f:
        f.write(ply_header("ascii", n))
        f.write("".join(text(v) + "\n" for v in vertices).encode("ascii"))
    for suffix, fmt, order in (("_le.ply", "binary_little_endian", "<"),
                               ("_be.ply", "binary_big_endian", ">")):
        with open(out(suffix), "wb") as f:
            f.write(ply_header(fmt, n))
            f.write(b"".join(struct.pack(order + "3d", *v) for v in vertices))
    with open(out(".off"), "w", encoding="ascii") as f:
        f.write("OFF\n%d 0 0\n" % n)
        f.writelines(text(v) + "\n" for v in vertices)
    with open(out(".obj"), "w", encoding="ascii") as f:
        f.write("# converted from an M model\n")
        f.writelines("v " + text(v) + "\n" for v in vertices)
    with open(out(".xyz"), "w", encoding="ascii") as f:
        f.writelines(text(v) + "\n" for v in vertices)
    print("%d vertices of %s written to %s/%s{.ply,_le.ply,_be.ply,.off,.obj,.xyz}"
          % (n, model, outdir, name))


if __name__ == "__main__":
    main()
