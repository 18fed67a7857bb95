#!/usr/bin/python3
"""A seeded random family of captures for `tarnwick align`, run and judged.

Every case is drawn from (seed, index) alone: a room of random size, the
scan at a random yaw and offset, a +Z-up or +Y-up cloud with or without its
up-axis comment, a camera path and at most one capture variant, a depth
range of 5 m (the sensor's) or 10 m, and now and then the scan of another
room paired with the cloud. For each case the generator makes the take,
`tarnwick build` fuses the cloud, `tarnwick align` places the scan, and the
result is judged against the generator's truth:

  RIGHT             within 1 degree and 15 cm, the up axis read right, and
                    no line on standard error beginning "WARNING:"
  RIGHT-BUT-WARNED  right, but warned (a false warning)
  RIGHT-CAVEATED    right and warned, where the true placement itself
                    leaves more than a tenth of the cloud over 5 cm off the
                    scan (say, a mover a still capture could not remove):
                    the warning is true, so not counted as false
  WRONG-WARNED      wrong, and warned
  WRONG-SILENT      wrong without a warning: the fault this family hunts
  REFUSED           align ended with an error instead of a placement
and for the scan of another room: WARNED, SILENT or REFUSED.

A case is a "whole room" case when the camera orbits and the cloud reaches
every wall and the floor (at least half of each face's 0.5 m cells hold a
cloud point near the face) and a quarter of the ceiling; "cover" on a line
is the least share of a wall or the floor. The targets:
  1. every whole room comes out RIGHT (a bare cloud may instead be refused
     with a message about its up axis);
  2. no other case comes out WRONG-SILENT;
  3. every scan of another room is warned (or refused);
  4. at most one false warning per hundred right fits;
  5. no refinement the report prints, of the chosen reading and distinct
     from the chosen placement (10 degrees or 0.5 m), explains more of the
     cloud than the rival the report gives ("rival-understated").
The exit status is 0 when every target is met, 1 when one is missed, 2 for
a usage error and 3 when the harness itself could not run a case.

Besides align's own figures each line shows the share of the cloud (a
seeded subsample) that lies within 5 cm of the scan's surfaces, measured from
the generator's boxes, at the true pose and at align's pose, and every JSON
member align writes beyond the ones it has always written.

Used through bench/align_family.sh; run directly:
  align_family.py --tarnwick BIN --synth BIN --work DIR
                  [--seeds A..B] [--cases N] [--jobs J] [--threads T]
                  [--compare-threads T] [--case WORDS]... [--keep]
"""

import argparse
import concurrent.futures
import json
import math
import os
import random
import re
import shutil
import subprocess
import sys

import numpy as np

SIZE = "256x192"
FRAMES = 60
YAW_TOL_DEG = 1.0
T_TOL_M = 0.15
EXPLAINED_TOL_M = 0.05
COVER_CELL_M = 0.5
COVER_NEAR_M = 0.05
COVER_MIN = 0.5
# A camera held at head height sees little of a high ceiling; a quarter of
# it is enough.
CEILING_COVER_MIN = 0.25
SUBSAMPLE = 20000
# Right placements of clean clouds leave next to nothing off the scan; one
# whose true placement leaves more than a tenth of the cloud off it is a
# cloud with something the scan does not have, and a warning about it is
# no false alarm.
JUSTIFIED_EXPLAINED = 0.90

# The members align's JSON has always carried; anything else is new and is
# printed as it comes.
KNOWN_JSON = {
    "transform.tx", "transform.ty", "transform.tz", "transform.yaw_degrees", "matrix_row_major",
    "quality.inlier_rms_m", "quality.inlier_median_m", "quality.overlap", "quality.correspondences",
    "quality.iterations", "quality.converged", "quality.coarse_score", "inputs.frame",
    "inputs.cloud_up_axis", "inputs.cloud_points", "inputs.scan_samples",
}

VARIANTS = ["noise", "crf", "fov", "frames25", "hevc", "mover-leave"]


class HarnessError(Exception):
    """The harness could not make or run a case (not a verdict on align)."""


# --- cases --------------------------------------------------------------


def draw_room(rng):
    return [round(rng.uniform(4.0, 12.0), 1), round(rng.uniform(2.2, 4.5), 1), round(rng.uniform(3.0, 9.0), 1)]


def draw_case(seed, index):
    """The case (seed, index) names: the same on every machine and run."""
    rng = random.Random(seed * 1000003 + index)
    c = {"seed": seed, "index": index}
    c["room"] = draw_room(rng)
    c["yaw"] = round(rng.uniform(-180.0, 180.0), 1)
    c["offset"] = [round(rng.uniform(-2.5, 2.5), 2) for _ in range(3)]
    c["up"] = rng.choice(["z", "y"])
    c["comment"] = rng.random() < 0.65
    r = rng.random()
    c["path"] = "orbit" if r < 0.7 else ("still" if r < 0.85 else "high-first")
    c["variant"] = ""
    if rng.random() < 0.5:
        v = rng.choice(VARIANTS)
        if v == "noise":
            v = "noise:%.3f" % rng.uniform(0.003, 0.02)
        elif v == "crf":
            v = "crf:%d" % rng.randint(18, 32)
        elif v == "fov":
            v = "fov:%d" % rng.randint(45, 90)
        c["variant"] = v
    c["other"] = None
    if rng.random() < 0.15:
        while True:
            other = draw_room(rng)
            if max(abs(a - b) for a, b in zip(other, c["room"])) >= 1.0:
                break
        c["other"] = {"room": other, "yaw": round(rng.uniform(-180.0, 180.0), 1),
                      "offset": [round(rng.uniform(-2.5, 2.5), 2) for _ in range(3)]}
    # Half the takes keep the sensor's usual 5 m full scale and 4 m depth
    # window, in which the side walls of a wide room stay out of reach; the
    # others reach 10 m, so that wide rooms too are seen whole.
    c["range"] = rng.choice([5, 10])
    return c


def spec_of(c):
    """The case as one line of words, which --case reads back."""
    words = ["room=%s" % ",".join("%g" % v for v in c["room"]), "yaw=%g" % c["yaw"],
             "offset=%s" % ",".join("%g" % v for v in c["offset"]), "up=%s" % c["up"],
             "comment=%d" % int(c["comment"]), "path=%s" % c["path"]]
    if c["variant"]:
        words.append("variant=%s" % c["variant"])
    if c["range"] != 5:
        words.append("range=%g" % c["range"])
    if c["other"]:
        o = c["other"]
        words += ["other=%s" % ",".join("%g" % v for v in o["room"]), "other_yaw=%g" % o["yaw"],
                  "other_offset=%s" % ",".join("%g" % v for v in o["offset"])]
    return " ".join(words)


def parse_spec(text, index):
    """A case given on the command line, in the words spec_of writes."""
    c = {"seed": "case", "index": index, "room": [4.0, 2.5, 3.0], "yaw": 0.0, "offset": [0.0, 0.0, 0.0],
         "up": "z", "comment": True, "path": "orbit", "variant": "", "other": None, "range": 5}
    other = {}
    for word in text.split():
        key, sep, value = word.partition("=")
        if not sep:
            raise ValueError("case word without '=': %r" % word)
        if key in ("room", "offset"):
            c[key] = [float(v) for v in value.split(",")]
        elif key == "yaw":
            c[key] = float(value)
        elif key == "up":
            if value not in ("z", "y"):
                raise ValueError("up must be z or y: %r" % value)
            c[key] = value
        elif key == "comment":
            c[key] = value == "1"
        elif key == "path":
            if value not in ("orbit", "still", "high-first"):
                raise ValueError("unknown path %r" % value)
            c[key] = value
        elif key == "variant":
            if value.split(":")[0] not in VARIANTS:
                raise ValueError("unknown variant %r" % value)
            c[key] = value
        elif key == "range":
            if value not in ("5", "10"):
                raise ValueError("range must be 5 or 10: %r" % value)
            c[key] = int(value)
        elif key == "other":
            other["room"] = [float(v) for v in value.split(",")]
        elif key == "other_yaw":
            other["yaw"] = float(value)
        elif key == "other_offset":
            other["offset"] = [float(v) for v in value.split(",")]
        else:
            raise ValueError("unknown case word %r" % key)
    for key in ("room", "offset"):
        if len(c[key]) != 3:
            raise ValueError("%s needs three numbers" % key)
    if other:
        if "room" not in other:
            raise ValueError("other_yaw and other_offset need other=W,H,D")
        other.setdefault("yaw", 0.0)
        other.setdefault("offset", [0.0, 0.0, 0.0])
        c["other"] = other
    return c


# --- geometry -------------------------------------------------------------


def read_ply_points(path):
    """The x, y, z of a binary little-endian PLY with float or double
    coordinates (what the build writes), as an n x 3 array."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.find(b"end_header\n")
    if end < 0:
        raise HarnessError("%s: no end_header" % path)
    header = data[:end].decode("ascii", "replace").splitlines()
    if "format binary_little_endian 1.0" not in header:
        raise HarnessError("%s: not a binary little-endian PLY" % path)
    fields, count, in_vertex = [], 0, False
    kinds = {"float": "<f4", "double": "<f8", "uchar": "u1", "uint8": "u1", "float32": "<f4", "float64": "<f8"}
    for line in header:
        w = line.split()
        if w[:2] == ["element", "vertex"]:
            count, in_vertex = int(w[2]), True
        elif w and w[0] == "element":
            in_vertex = False
        elif in_vertex and w and w[0] == "property":
            if w[1] not in kinds:
                raise HarnessError("%s: property type %s not handled" % (path, w[1]))
            fields.append((w[2], kinds[w[1]]))
    rec = np.frombuffer(data, dtype=np.dtype(fields), count=count, offset=end + len(b"end_header\n"))
    return np.stack([rec["x"], rec["y"], rec["z"]], axis=1).astype(np.float64)


def pose_apply(yaw_deg, t, p):
    """The generator's and align's four-degree-of-freedom map."""
    a = math.radians(yaw_deg)
    c, s = math.cos(a), math.sin(a)
    x, y, z = p[:, 0], p[:, 1], p[:, 2]
    return np.stack([c * x + s * z + t[0], y + t[1], c * z - s * x + t[2]], axis=1)


def pose_invert(yaw_deg, t, q):
    a = math.radians(yaw_deg)
    c, s = math.cos(a), math.sin(a)
    x, y, z = q[:, 0] - t[0], q[:, 1] - t[1], q[:, 2] - t[2]
    return np.stack([c * x - s * z, y, c * z + s * x], axis=1)


def box_surface_distance(p, lo, hi):
    """Distance of each point to the surface of an axis-aligned box, from
    inside (a room seen from within) or from outside (furniture)."""
    lo, hi = np.asarray(lo), np.asarray(hi)
    outside = np.linalg.norm(np.maximum(np.maximum(lo - p, p - hi), 0.0), axis=1)
    inside = np.min(np.minimum(p - lo, hi - p), axis=1)
    return np.where(outside > 0.0, outside, np.maximum(inside, 0.0))


def scene_distance(p, boxes):
    d = np.full(len(p), np.inf)
    for b in boxes:
        d = np.minimum(d, box_surface_distance(p, b["min"], b["max"]))
    return d


def explained_share(pts, pose, scan_truth):
    """Share of the cloud points within 5 cm of the scan's surfaces when the
    cloud is placed by `pose` (yaw in degrees, translation)."""
    in_scan = pose_apply(pose[0], pose[1], pts)
    obj = scan_truth["obj"]
    in_take = pose_invert(obj["yaw_deg"], obj["offset"], in_scan)
    return float(np.mean(scene_distance(in_take, scan_truth["static_boxes"]) <= EXPLAINED_TOL_M))


def face_cover(pts, room_box):
    """For each of the room's six faces (x low, x high, floor, ceiling,
    z low, z high), the share of its 0.5 m cells that hold a cloud point
    lying within 5 cm of the face."""
    lo, hi = np.asarray(room_box["min"]), np.asarray(room_box["max"])
    shares = []
    for axis in range(3):
        others = [a for a in range(3) if a != axis]
        for plane in (lo[axis], hi[axis]):
            near = np.abs(pts[:, axis] - plane) <= COVER_NEAR_M
            q = pts[near][:, others]
            n = [max(1, int(math.ceil((hi[a] - lo[a]) / COVER_CELL_M))) for a in others]
            cells = np.zeros(n, dtype=bool)
            idx = [np.floor((q[:, k] - lo[a]) / COVER_CELL_M).astype(int) for k, a in enumerate(others)]
            ok = (idx[0] >= 0) & (idx[0] < n[0]) & (idx[1] >= 0) & (idx[1] < n[1])
            cells[idx[0][ok], idx[1][ok]] = True
            shares.append(float(cells.mean()))
    return shares


# --- one case -------------------------------------------------------------


def run(cmd, cwd, log, env=None):
    with open(log, "wb") as out:
        p = subprocess.run(cmd, cwd=cwd, stdout=out, stderr=subprocess.PIPE, env=env)
    return p.returncode, p.stderr.decode("utf-8", "replace")


def blank_up_axis(path):
    """The cloud as software that drops comments saves it again: the
    up-axis word blanked in place, so the header keeps its size."""
    with open(path, "r+b") as f:
        head = f.read(65536)
        end = head.find(b"end_header\n")
        if end < 0:
            raise HarnessError("%s: no end_header" % path)
        blanked = head[:end].replace(b"up_axis=z", b" " * 9).replace(b"up_axis=y", b" " * 9)
        f.seek(0)
        f.write(blanked)


def synth_args(room, yaw, offset):
    return ["--obj", "--room", ",".join("%g" % v for v in room), "--obj-yaw", "%g" % yaw,
            "--obj-offset", ",".join("%g" % v for v in offset)]


def flatten(prefix, v, out):
    if isinstance(v, dict):
        for k, w in v.items():
            flatten(prefix + "." + k if prefix else k, w, out)
    else:
        out[prefix] = v


def show(v):
    if v is None:
        return "null"
    if isinstance(v, float):
        return "%.4g" % v
    if isinstance(v, list):
        return "[" + ",".join(show(w) for w in v) + "]"
    return json.dumps(v) if isinstance(v, str) else str(v).lower() if isinstance(v, bool) else str(v)


def drop_timing(report):
    """A report with its timings blanked, for comparing two runs."""
    return re.sub(r"\d+(\.\d+)?\s?(ms|s)\b", "T", report)


def run_case(c, opts):
    name = "s%s-c%03d" % (c["seed"], c["index"])
    work = os.path.join(opts.work, name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    take = os.path.join(work, "take")
    args = [opts.synth, "--out", take, "--size", SIZE] + synth_args(c["room"], c["yaw"], c["offset"])
    frames = FRAMES
    v = c["variant"]
    kind, _, value = v.partition(":")
    if kind == "frames25":
        frames = 25
    elif kind == "noise":
        args += ["--noise", value]
    elif kind == "crf":
        args += ["--crf", value]
    elif kind == "fov":
        args += ["--fov", value]
    elif kind == "hevc":
        args += ["--hevc"]
    elif kind == "mover-leave":
        args += ["--mover-leave", "1"]
    args += ["--frames", str(frames), "--path", c["path"], "--full-scale", str(c["range"])]
    rc, err = run(args, work, os.path.join(work, "synth.log"))
    if rc != 0:
        raise HarnessError("%s: twk_synth failed (%d): %s" % (name, rc, err.strip()))
    with open(os.path.join(take, "truth.json")) as f:
        truth = json.load(f)
    depth = "depth.mov" if kind == "hevc" else "depth.mp4"
    cloud = os.path.join(work, "cloud.ply")
    build = [opts.tarnwick, "build", "-q", "--tracking", "tracking.jsonl", "--depth", depth, "-o", cloud]
    if c["range"] != 5:
        build += ["--range-m", str(c["range"]), "--max-depth", str(c["range"] - 0.5)]
    if c["up"] == "y":
        build.append("--y-up")
    rc, err = run(build, take, os.path.join(work, "build.log"))
    if rc != 0:
        raise HarnessError("%s: build failed (%d): %s" % (name, rc, err.strip()))
    if not c["comment"]:
        blank_up_axis(cloud)

    scan_truth = truth
    scan = os.path.join(take, "scan.obj")
    if c["other"]:
        o = c["other"]
        other_take = os.path.join(work, "other")
        rc, err = run([opts.synth, "--out", other_take, "--size", "64x48", "--frames", "2"]
                      + synth_args(o["room"], o["yaw"], o["offset"]), work, os.path.join(work, "synth-other.log"))
        if rc != 0:
            raise HarnessError("%s: twk_synth (other room) failed (%d): %s" % (name, rc, err.strip()))
        with open(os.path.join(other_take, "truth.json")) as f:
            scan_truth = json.load(f)
        scan = os.path.join(other_take, "scan.obj")

    env = dict(os.environ, TWK_THREADS=str(opts.threads))
    out_json = os.path.join(work, "align.json")
    align = [opts.tarnwick, "align", "--scan", scan, "--cloud", cloud, "--out-json", out_json]
    status, err = run(align, work, os.path.join(work, "align.log"), env)
    with open(os.path.join(work, "align.err"), "w") as f:
        f.write(err)
    warnings = [l for l in err.splitlines() if l.startswith("WARNING:")]

    mismatch = ""
    if opts.compare_threads and status == 0:
        env2 = dict(os.environ, TWK_THREADS=str(opts.compare_threads))
        json2 = os.path.join(work, "align-%d.json" % opts.compare_threads)
        log2 = os.path.join(work, "align-%d.log" % opts.compare_threads)
        status2, err2 = run(align[:-1] + [json2], work, log2, env2)
        with open(out_json) as f1, open(json2) as f2, open(os.path.join(work, "align.log")) as l1, open(log2) as l2:
            same = (status2 == status and f1.read() == f2.read() and err2 == err
                    and drop_timing(l1.read().replace(json2, out_json))
                    == drop_timing(l2.read().replace(json2, out_json)))
        if not same:
            mismatch = "differs-with-%d-threads" % opts.compare_threads

    pts = read_ply_points(cloud)
    if c["up"] == "z":
        pts = np.stack([pts[:, 0], pts[:, 2], -pts[:, 1]], axis=1)  # undo (x, y, z) -> (x, -z, y)
    room_box = next(b for b in truth["static_boxes"] if b.get("inside"))
    faces = face_cover(pts, room_box)
    cover, ceiling = min(faces[:3] + faces[4:]), faces[3]
    sample = pts[np.random.default_rng(0).choice(len(pts), size=min(SUBSAMPLE, len(pts)), replace=False)]
    obj = scan_truth["obj"]
    # The true placement: the scan's own transform when it is this room's
    # scan; for another room's scan there is none.
    expl_truth = None if c["other"] else explained_share(sample, (obj["yaw_deg"], obj["offset"]), scan_truth)

    whole = c["path"] == "orbit" and cover >= COVER_MIN and ceiling >= CEILING_COVER_MIN and not c["other"]
    r = {"case": c, "name": name, "status": status, "warnings": warnings, "cover": cover, "ceiling": ceiling,
         "whole": whole, "mismatch": mismatch,
         "expl_truth": expl_truth, "expl_fit": None, "new": {}, "error": ""}
    if status != 0:
        r["error"] = err.strip().splitlines()[0] if err.strip() else "status %d" % status
    else:
        with open(out_json) as f:
            doc = json.load(f)
        flat = {}
        flatten("", doc, flat)
        r["new"] = {k: v for k, v in flat.items() if k not in KNOWN_JSON}
        t = doc["transform"]
        yaw, tr = t["yaw_degrees"], [t["tx"], t["ty"], t["tz"]]
        r["pose"] = (yaw, tr)
        r["median"] = doc["quality"]["inlier_median_m"]
        r["overlap"] = doc["quality"]["overlap"]
        r["up_read"] = doc["inputs"]["cloud_up_axis"]
        r["expl_fit"] = explained_share(sample, (yaw, tr), scan_truth)
        with open(os.path.join(work, "align.log")) as f:
            if rival_understated(f.read(), (yaw, tr), r["up_read"]):
                r["mismatch"] = (r["mismatch"] + " " if r["mismatch"] else "") + "rival-understated"
        if not c["other"]:
            r["yaw_err"] = abs(math.remainder(yaw - c["yaw"], 360.0))
            r["t_err"] = math.dist(tr, c["offset"])
    if not opts.keep:
        for p in (cloud, os.path.join(take, "depth.mp4"), os.path.join(take, "depth.mov")):
            if os.path.exists(p):
                os.remove(p)
    r["verdict"] = verdict(r)
    return r


FINE_LINE = re.compile(r"^ +\d+: yaw +([-+][0-9.]+) deg  t \[ *([-+][0-9.]+) +[-+][0-9.]+ +([-+][0-9.]+)\]  rms .* "
                       r"explains ([0-9.]+)%(?:  as (\S+))?$")
RIVAL_LINE = re.compile(r"^rival: +yaw ([-+][0-9.]+) deg  t \[([-+][0-9.]+) [-+][0-9.]+ ([-+][0-9.]+)\] explains ([0-9.]+)%")
# The refinements' shares are printed over the refinement's sample of the
# cloud, the rival's over the judgement's larger one: they may differ by
# a few tenths of a point for the same placement.
RIVAL_TOL = 0.5


def rival_understated(log_text, pose, up_read):
    """Whether a refinement printed in the report, of the chosen reading and
    at least 10 degrees or 0.5 m from the chosen placement, explains more of
    the cloud than the reported rival (or there is none to report)."""
    yaw, t = pose
    reading = "+Z-up" if up_read == "z" else "+Y-up"
    rival = None
    fits = []
    for line in log_text.splitlines():
        m = FINE_LINE.match(line)
        if m:
            if m.group(5) is None or m.group(5) == reading:
                fits.append((float(m.group(1)), float(m.group(2)), float(m.group(3)), float(m.group(4))))
            continue
        m = RIVAL_LINE.match(line)
        if m:
            rival = float(m.group(4))
    for fyaw, ftx, ftz, share in fits:
        # A margin over the printed rounding keeps placements on the limit
        # out of it.
        if abs(math.remainder(fyaw - yaw, 360.0)) < 10.5 and math.hypot(ftx - t[0], ftz - t[2]) < 0.55:
            continue
        if rival is None or share > rival + RIVAL_TOL:
            return True
    return False


def verdict(r):
    c = r["case"]
    warned = bool(r["warnings"])
    if r["status"] != 0:
        return "REFUSED"
    if c["other"]:
        return "WARNED" if warned else "SILENT"
    right = r["yaw_err"] <= YAW_TOL_DEG and r["t_err"] <= T_TOL_M and r["up_read"] == c["up"]
    if right:
        if not warned:
            return "RIGHT"
        # A cloud that the true placement itself leaves partly off the scan
        # (a mover the build could not remove from a still capture, say)
        # deserves its caveat.
        return "RIGHT-CAVEATED" if r["expl_truth"] < JUSTIFIED_EXPLAINED else "RIGHT-BUT-WARNED"
    return "WRONG-WARNED" if warned else "WRONG-SILENT"


def fmt_num(v, decimals):
    """A JSON number; align writes null for one that is not finite."""
    return "null" if v is None else "%.*f" % (decimals, v)


def fmt_share(v):
    return "-" if v is None else "%.2f" % v


def line_of(r):
    c = r["case"]
    parts = ["seed %s idx %d" % (c["seed"], c["index"]), spec_of(c),
             "| %s cover %.2f ceiling %.2f" % ("whole" if r["whole"] else "part ", r["cover"], r["ceiling"])]
    if r["status"] == 0:
        yaw, t = r["pose"]
        if c["other"]:
            parts.append("| got yaw %.1f t %.2f,%.2f,%.2f up %s" % (yaw, t[0], t[1], t[2], r["up_read"]))
        else:
            parts.append("| err yaw %.2f t %.3f up %s" % (r["yaw_err"], r["t_err"], r["up_read"]))
        parts.append("| median %s overlap %s" % (fmt_num(r["median"], 4), fmt_num(r["overlap"], 2)))
    else:
        parts.append("| error: %s" % r["error"])
    parts.append("| explained truth %s fit %s" % (fmt_share(r["expl_truth"]), fmt_share(r["expl_fit"])))
    if r["new"]:
        parts.append("| " + " ".join("%s=%s" % (k, show(v)) for k, v in sorted(r["new"].items())))
    if r["warnings"]:
        parts.append("| warned: %s" % r["warnings"][0][len("WARNING:"):].strip()[:70])
    if r["mismatch"]:
        parts.append("| " + r["mismatch"])
    return " ".join(parts) + " => " + r["verdict"]


def summarise(results, failures):
    whole = [r for r in results if r["whole"]]
    partial = [r for r in results if not r["whole"] and not r["case"]["other"]]
    other = [r for r in results if r["case"]["other"]]

    def count(rs):
        keys = sorted({r["verdict"] for r in rs})
        return ", ".join("%s %d" % (k, sum(r["verdict"] == k for r in rs)) for k in keys) or "none"

    def whole_ok(r):
        if r["verdict"] == "RIGHT":
            return True
        # A bare cloud's up axis is a guess: an honest refusal names it.
        return r["verdict"] == "REFUSED" and not r["case"]["comment"] and "up axis" in r["error"]

    right = [r for r in results if r["verdict"] in ("RIGHT", "RIGHT-BUT-WARNED", "RIGHT-CAVEATED")]
    false_warned = [r for r in results if r["verdict"] == "RIGHT-BUT-WARNED"]
    targets = [
        ("whole rooms right and unwarned", sum(map(whole_ok, whole)), len(whole),
         all(map(whole_ok, whole))),
        ("other cases right or warned", sum(r["verdict"] != "WRONG-SILENT" for r in partial), len(partial),
         all(r["verdict"] != "WRONG-SILENT" for r in partial)),
        ("other-room scans warned", sum(r["verdict"] != "SILENT" for r in other), len(other),
         all(r["verdict"] != "SILENT" for r in other)),
    ]
    lines = ["", "summary: %d cases%s" % (len(results), ", %d not run" % len(failures) if failures else ""),
             "  whole rooms seen by an orbit: %d (%s)" % (len(whole), count(whole)),
             "  other cases of the same room: %d (%s)" % (len(partial), count(partial)),
             "  scans of another room:        %d (%s)" % (len(other), count(other))]
    met = True
    for label, good, n, ok in targets:
        lines.append("  target: %-32s %3d of %3d  %s" % (label, good, n, "met" if ok else "MISSED"))
        met &= ok
    fw_ok = len(false_warned) * 100 <= len(right)
    lines.append("  target: %-32s %3d in %3d right fits (at most 1 per 100)  %s"
                 % ("false warnings", len(false_warned), len(right), "met" if fw_ok else "MISSED"))
    met &= fw_ok
    differ = [r for r in results if "differs-with" in r["mismatch"]]
    if differ:
        lines.append("  target: %-32s %3d of %3d differ  MISSED" % ("same as the one-thread run", len(differ),
                                                                    len(results)))
        met = False
    under = [r for r in results if "rival-understated" in r["mismatch"]]
    lines.append("  target: %-32s %3d of %3d  %s" % ("no refinement above the rival", len(results) - len(under),
                                                     len(results), "MISSED" if under else "met"))
    met &= not under
    for f in failures:
        lines.append("  not run: " + f)
    return lines, met


def seed_range(text):
    a, sep, b = text.partition("..")
    a = int(a)
    b = int(b) if sep else a
    if b < a:
        raise argparse.ArgumentTypeError("empty seed range %s" % text)
    return range(a, b + 1)


def main(argv):
    ap = argparse.ArgumentParser(prog="align_family.py", description="Run align over a seeded family of captures.")
    ap.add_argument("--tarnwick", required=True)
    ap.add_argument("--synth", required=True)
    ap.add_argument("--work", required=True, help="folder for the takes, clouds and logs")
    ap.add_argument("--seeds", type=seed_range, default=range(1, 2), help="A..B (default 1..1)")
    ap.add_argument("--cases", type=int, default=30, help="cases per seed (default 30)")
    ap.add_argument("--jobs", type=int, default=3, help="cases run at once (default 3)")
    ap.add_argument("--threads", type=int, default=1, help="TWK_THREADS for each align (default 1)")
    ap.add_argument("--compare-threads", type=int, default=0,
                    help="also run each align with this many threads and require the same output")
    ap.add_argument("--case", action="append", default=[],
                    help="run this case (words as the lines print them) instead of the drawn family")
    ap.add_argument("--keep", action="store_true", help="keep the clouds and videos")
    opts = ap.parse_args(argv)
    if opts.cases < 0 or opts.jobs < 1 or opts.threads < 1:
        ap.error("--cases must be at least 0, --jobs and --threads at least 1")
    try:
        cases = ([parse_spec(s, i) for i, s in enumerate(opts.case)] if opts.case
                 else [draw_case(s, i) for s in opts.seeds for i in range(opts.cases)])
    except ValueError as e:
        ap.error(str(e))
    # The commands run in the cases' folders: every path made absolute.
    opts.tarnwick, opts.synth, opts.work = (os.path.abspath(p) for p in (opts.tarnwick, opts.synth, opts.work))
    os.makedirs(opts.work, exist_ok=True)

    results, failures = [None] * len(cases), []
    with concurrent.futures.ThreadPoolExecutor(max_workers=opts.jobs) as pool:
        futures = {pool.submit(run_case, c, opts): i for i, c in enumerate(cases)}
        for f in concurrent.futures.as_completed(futures):
            i = futures[f]
            try:
                results[i] = f.result()
                print(line_of(results[i]), file=sys.stderr, flush=True)
            except HarnessError as e:
                failures.append(str(e))
                print("not run: " + failures[-1], file=sys.stderr, flush=True)
            except Exception as e:  # a fault of the harness: name the case, go on with the others
                failures.append("seed %s idx %d: %s: %s" % (cases[i]["seed"], cases[i]["index"], type(e).__name__, e))
                print("not run: " + failures[-1], file=sys.stderr, flush=True)
    done = [r for r in results if r is not None]
    for r in done:
        print(line_of(r))
    lines, met = summarise(done, sorted(failures))
    print("\n".join(lines))
    print("work: %s" % opts.work)
    if failures:
        return 3
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
