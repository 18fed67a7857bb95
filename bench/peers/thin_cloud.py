#!/usr/bin/python3
"""Writes a thinned or cropped copy of a binary PLY cloud as the build writes
it (float x, y, z and uchar red, green, blue), keeping its comment lines, for
the alignment benchmark: a cloud reduced before align sees it must not cost
more than the full one.

    thin_cloud.py IN_PLY OUT_PLY voxel METRES   first point of every voxel
    thin_cloud.py IN_PLY OUT_PLY crop           the half with x below the median
"""
import sys

import numpy as np


def main():
    if len(sys.argv) < 4 or sys.argv[3] not in ("voxel", "crop"):
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode("ascii")
    comments = [l for l in header.splitlines() if l.startswith("comment")]
    rec = np.dtype([("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("r", "u1"), ("g", "u1"), ("b", "u1")])
    pts = np.frombuffer(data, dtype=rec, offset=end)
    if sys.argv[3] == "voxel":
        v = float(sys.argv[4])
        keys = np.floor(np.stack([pts["x"], pts["y"], pts["z"]], axis=1) / v).astype(np.int64)
        _, first = np.unique(keys, axis=0, return_index=True)
        out = pts[np.sort(first)]
    else:
        out = pts[pts["x"] < np.median(pts["x"])]
    head = ["ply", "format binary_little_endian 1.0"] + comments + [
        "element vertex %d" % len(out), "property float x", "property float y", "property float z",
        "property uchar red", "property uchar green", "property uchar blue", "end_header"]
    with open(sys.argv[2], "wb") as f:
        f.write(("\n".join(head) + "\n").encode("ascii"))
        f.write(out.tobytes())
    print("%s: %d points" % (sys.argv[2], len(out)))


if __name__ == "__main__":
    main()
