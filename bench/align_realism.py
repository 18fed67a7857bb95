#!/usr/bin/python3
"""Evidence for align's judgement on captures as real as the generator makes
them: what a right placement leaves near the scan, against what the scan of
another room leaves.

Every family is drawn from its seed alone: a room of random size, the scan
at a random yaw and offset, and a take orbiting the room read by the
generator's realistic sensor (axial noise growing with the square of the
distance, lateral jitter, mixed pixels and dropouts at depth edges, grazing
dropouts, random holes). The take is encoded twice, losslessly and lossy at
a seeded crf in 18..28, and each is built at every --downsample of the run
(default 0.005, 0.01, 0.02 and 0.05 m). Each cloud is placed by `tarnwick
align` against
  own    the room's own scan, made apart from the capture (rounded edges,
         rough surfaces, another tessellation, one piece of furniture moved
         10-30 cm): the right placement is the scan's transform;
  other  the same kind of scan of another room with the same furniture:
         for odd seeds a like room, 0.3 to 1 m longer or shorter along
         one or both floor axes, for even seeds a room of its own size (a
         metre or more different in one dimension); any placement is
         wrong, and a warning is due.
Each run prints the placement's error (own), align's explained, near-miss,
off-scan and beyond-scan shares and level area off the scan, and which of
its warnings fired. The summary sets the near-miss shares of right own
placements beside those of other-room runs, and for a table of near-miss
limits counts the right placements it would warn and the other-room runs
nothing would warn (the other rules kept as they are).

Used through bench/align_realism.sh; run directly:
  align_realism.py --tarnwick BIN --synth BIN --work DIR [--families A..B]
                   [--downsample LIST] [--jobs J] [--threads T] [--keep]
                   [--scan-variety]
With --scan-variety each family's scans are drawn apart further: triangles
of 0.15, 0.25 or 0.35 m, one to three pieces of furniture moved, and a
piece left out of a third of them. With --other-mirrored the other room is
the family's own room with its furniture mirrored across the room's middle
(a like room furnished the other way round), placed at its own pose.
"""

import argparse
import concurrent.futures
import json
import math
import os
import random
import shutil
import subprocess
import sys
import time

SIZE = "256x192"
FRAMES = 60
YAW_TOL_DEG = 1.0
T_TOL_M = 0.15
# The judgement's present limits (pipeline/align_judge.hpp), to replay its
# rules with another near-miss limit.
MIN_EXPLAINED = 0.8
WELL_EXPLAINED = 0.94
MAX_NEAR_MISS = 0.01
MAX_BEYOND = 0.01
MAX_LEVEL_AREA = 2.0
MAX_OPEN_AREA = 10.0
NEAR_MISS_LIMITS = [0.005, 0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.08, 0.10]
RULES = [
    ("near misses on wide surfaces > 1%", lambda r: r["near_miss"] > MAX_NEAR_MISS),
    ("within the noise band < 80%", lambda r: r["in_band"] < MIN_EXPLAINED),
    ("within 5 cm < 80% (no noise band)", lambda r: r["explained"] < MIN_EXPLAINED),
    ("off-scan > 5%", lambda r: r["off"] > 0.05),
]
WARNING_KINDS = [
    ("unexplained", "leaves much of the cloud unexplained"),
    ("near", "leaves surfaces of the cloud just off the scan"),
    ("lacks", "could hardly have seen"),
    ("open", "where the scan's room is open"),
    ("free", "does not fix the placement"),
    ("rival", "another placement explains nearly as much"),
    ("room", "only what stands in the room holds the placement"),
    ("furnished", "leaves the scan's furniture where the cloud saw bare floor"),
]


def draw_room(rng):
    return [round(rng.uniform(4.0, 7.0), 1), round(rng.uniform(2.3, 3.2), 1), round(rng.uniform(3.0, 6.0), 1)]


def draw_family(seed):
    rng = random.Random(seed * 7919 + 17)
    f = {"seed": seed, "room": draw_room(rng), "yaw": round(rng.uniform(-180.0, 180.0), 1),
         "offset": [round(rng.uniform(-2.5, 2.5), 2) for _ in range(3)], "crf": rng.randint(18, 28)}
    if seed % 2:
        # A like room: the same furniture in a room 0.3 to 1 m longer or
        # shorter one way or two, which a placement can nearly fit.
        other = list(f["room"])
        for axis in rng.sample([0, 2], rng.randint(1, 2)):
            other[axis] = round(max(other[axis] + rng.choice([-1, 1]) * rng.uniform(0.3, 1.0), 4.0 if axis == 0 else 3.0), 1)
        if other == f["room"]:
            other[0] = round(other[0] + 0.5, 1)
    else:
        while True:
            other = draw_room(rng)
            if max(abs(a - b) for a, b in zip(other, f["room"])) >= 1.0:
                break
    f["other"] = {"room": other, "yaw": round(rng.uniform(-180.0, 180.0), 1),
                  "offset": [round(rng.uniform(-2.5, 2.5), 2) for _ in range(3)]}
    # Drawn last, so that the rooms and poses above stay those of a run
    # without --scan-variety: a scan more decimated, with more furniture
    # moved or a piece missing.
    f["variety"] = {"cell": rng.choice([0.15, 0.25, 0.35]), "moved": rng.choice([1, 1, 2, 3]),
                    "missing": rng.choice([0, 0, 1])}
    return f


def run(cmd, cwd, log, env=None):
    with open(log, "wb") as out:
        p = subprocess.run(cmd, cwd=cwd, stdout=out, stderr=subprocess.PIPE, env=env)
    return p.returncode, p.stderr.decode("utf-8", "replace")


class HarnessError(Exception):
    pass


def scan_args(room, yaw, offset, seed, variety=None):
    args = ["--obj", "--scan", "realistic", "--seed", str(seed), "--room", ",".join("%g" % v for v in room),
            "--obj-yaw", "%g" % yaw, "--obj-offset", ",".join("%g" % v for v in offset)]
    if variety:
        args += ["--scan-cell", "%g" % variety["cell"], "--scan-moved", str(variety["moved"]),
                 "--scan-missing", str(variety["missing"])]
    return args


def make_takes(f, opts):
    """The family's two takes (lossless, lossy) and the other room's scan."""
    base = os.path.join(opts.work, "f%03d" % f["seed"])
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    takes = {}
    for enc in ("lossless", "crf%d" % f["crf"]):
        take = os.path.join(base, enc)
        args = [opts.synth, "--out", take, "--size", SIZE, "--frames", str(FRAMES), "--sensor", "realistic"]
        args += scan_args(f["room"], f["yaw"], f["offset"], f["seed"], f["variety"] if opts.scan_variety else None)
        if enc != "lossless":
            args += ["--crf", str(f["crf"])]
        rc, err = run(args, base, os.path.join(base, "synth-%s.log" % enc))
        if rc != 0:
            raise HarnessError("family %d: twk_synth failed (%d): %s" % (f["seed"], rc, err.strip()))
        takes[enc] = take
    other = os.path.join(base, "other")
    o = f["other"]
    if opts.other_mirrored:
        # The room itself, furnished the other way round.
        other_args = scan_args(f["room"], o["yaw"], o["offset"], f["seed"] + 100000,
                               f["variety"] if opts.scan_variety else None) + ["--scan-mirror", "1"]
    else:
        other_args = scan_args(o["room"], o["yaw"], o["offset"], f["seed"] + 100000,
                               f["variety"] if opts.scan_variety else None)
    rc, err = run([opts.synth, "--out", other, "--size", "64x48", "--frames", "2"] + other_args, base,
                  os.path.join(base, "synth-other.log"))
    if rc != 0:
        raise HarnessError("family %d: twk_synth (other room) failed (%d): %s" % (f["seed"], rc, err.strip()))
    return base, takes, os.path.join(other, "scan.obj")


def kinds_of(warnings):
    out = []
    for w in warnings:
        kind = "other"
        for k, text in WARNING_KINDS:
            if text in w:
                kind = k
        out.append(kind)
    return out


def run_cloud(f, base, enc, take, other_scan, ds, opts):
    """Builds one cloud and places it against both scans."""
    name = "%s-ds%g" % (enc, ds)
    work = os.path.join(base, name)
    os.makedirs(work, exist_ok=True)
    cloud = os.path.join(work, "cloud.ply")
    t0 = time.monotonic()
    rc, err = run([opts.tarnwick, "build", "-q", "--tracking", "tracking.jsonl", "--depth", "depth.mp4", "-o", cloud,
                   "--downsample", "%g" % ds], take, os.path.join(work, "build.log"))
    if rc != 0:
        raise HarnessError("family %d %s: build failed (%d): %s" % (f["seed"], name, rc, err.strip()))
    build_s = time.monotonic() - t0
    rows = []
    env = dict(os.environ, TWK_THREADS=str(opts.threads))
    for which, scan in (("own", os.path.join(take, "scan.obj")), ("other", other_scan)):
        out_json = os.path.join(work, "align-%s.json" % which)
        t0 = time.monotonic()
        status, err = run([opts.tarnwick, "align", "--scan", scan, "--cloud", cloud, "--out-json", out_json], work,
                          os.path.join(work, "align-%s.log" % which), env)
        with open(os.path.join(work, "align-%s.err" % which), "w") as fh:
            fh.write(err)
        warnings = [l for l in err.splitlines() if l.startswith("WARNING:")]
        r = {"family": f["seed"], "enc": enc, "ds": ds, "scan": which, "status": status,
             "warnings": kinds_of(warnings), "seconds": time.monotonic() - t0, "build_s": build_s}
        if status == 0:
            with open(out_json) as fh:
                doc = json.load(fh)
            q, t = doc["quality"], doc["transform"]
            r.update({"explained": q["explained"], "near_miss": q["near_miss"], "off": q["off_scan"],
                      "band": q.get("noise_band_m", 0.05), "in_band": q.get("explained_in_band", q["explained"]),
                      "near_largest": q.get("near_miss_largest_m2", 0.0),
                      "beyond": q.get("beyond_scan", 0.0), "level": q.get("level_off_scan_m2", 0.0),
                      "rival": (q.get("rival") or {}).get("explained"),
                      "unmet": q.get("scan_contents_unmet_m2")})
            if which == "own":
                r["yaw_err"] = abs(math.remainder(t["yaw_degrees"] - f["yaw"], 360.0))
                r["t_err"] = math.dist([t["tx"], t["ty"], t["tz"]], f["offset"])
                r["right"] = r["yaw_err"] <= YAW_TOL_DEG and r["t_err"] <= T_TOL_M
        rows.append(r)
    if not opts.keep and os.path.exists(cloud):
        os.remove(cloud)
    return rows


def line_of(r):
    head = "f%03d %-9s ds %-5g %-5s" % (r["family"], r["enc"], r["ds"], r["scan"])
    if r["status"] != 0:
        return head + "  REFUSED (status %d)" % r["status"]
    place = ("yaw err %5.2f deg  t err %5.3f m  %-5s" % (r["yaw_err"], r["t_err"], "right" if r["right"] else "WRONG")
             if r["scan"] == "own" else "%-43s" % "(another room's scan)")
    rival = "%.1f%%" % (100 * r["rival"]) if r["rival"] is not None else "-"
    unmet = "%.2f m2" % r["unmet"] if r.get("unmet") is not None else "-"
    return (head + "  %s  explained %5.1f%%  band %4.1f cm %5.1f%%  near-miss %5.2f%% (largest %5.2f m2)  off %4.1f%%  "
            "beyond %4.1f%%  level %4.2f m2  rival %6s  unmet %7s  warned %s  (%.1fs)"
            % (place, 100 * r["explained"], 100 * r["band"], 100 * r["in_band"], 100 * r["near_miss"],
               r["near_largest"], 100 * r["off"], 100 * r["beyond"], r["level"], rival, unmet,
               ",".join(r["warnings"]) if r["warnings"] else "no", r["seconds"]))


def warned_with(r, limit):
    """Whether the judgement's share rules warn this run with the near-miss
    limit `limit` (the warnings of other rules as they fired)."""
    poorly = not (r["in_band"] >= MIN_EXPLAINED) or r["near_miss"] > limit
    lacks = r["in_band"] < WELL_EXPLAINED and (r["beyond"] > MAX_BEYOND or r["level"] >= MAX_LEVEL_AREA)
    return poorly or lacks or any(k not in ("unexplained", "near", "lacks") for k in r["warnings"])


def quantiles(v):
    if not v:
        return "none"
    v = sorted(v)
    pick = lambda q: v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))]
    return "min %.2f%%  median %.2f%%  90%% %.2f%%  max %.2f%%  (n=%d)" % (
        100 * v[0], 100 * pick(0.5), 100 * pick(0.9), 100 * v[-1], len(v))


def summary(rows, out):
    ok = [r for r in rows if r["status"] == 0]
    right = [r for r in ok if r["scan"] == "own" and r["right"]]
    wrong_own = [r for r in ok if r["scan"] == "own" and not r["right"]]
    other = [r for r in ok if r["scan"] == "other"]
    out.write("\n=== summary ===\n")
    out.write("runs: %d (%d refused); own scan: %d right, %d wrong; other room: %d\n"
              % (len(rows), len(rows) - len(ok), len(right), len(wrong_own), len(other)))
    out.write("right placements warned now: %d of %d; other-room runs silent now: %d of %d\n"
              % (sum(bool(r["warnings"]) for r in right), len(right), sum(not r["warnings"] for r in other), len(other)))
    # The same runs as the judgement stood without the rule on the scan's
    # furniture left unmet: every other warning fires as it did.
    before = lambda r: any(k != "furnished" for k in r["warnings"])
    out.write("without the unmet-furniture rule: right placements warned %d of %d; other-room runs silent %d of %d\n"
              % (sum(before(r) for r in right), len(right), sum(not before(r) for r in other), len(other)))
    m2 = lambda rs: ("%.2f..%.2f m2 (n=%d)" % (min(rs), max(rs), len(rs))) if rs else "none"
    out.write("scan's furniture unmet: right %s, wrong own %s, other %s\n"
              % (m2([r["unmet"] for r in right if r.get("unmet") is not None]),
                 m2([r["unmet"] for r in wrong_own if r.get("unmet") is not None]),
                 m2([r["unmet"] for r in other if r.get("unmet") is not None])))
    encs = sorted({r["enc"] == "lossless" for r in ok}, reverse=True)
    for lossless in encs:
        label = "lossless" if lossless else "lossy"
        for ds in sorted({r["ds"] for r in ok}):
            pick = lambda rs: [r["near_miss"] for r in rs if (r["enc"] == "lossless") == lossless and r["ds"] == ds]
            out.write("near-miss %-8s ds %-5g right: %s\n" % (label, ds, quantiles(pick(right))))
            out.write("near-miss %-8s ds %-5g other: %s\n" % (label, ds, quantiles(pick(other))))
    for label, key in (("explained", "explained"), ("band", "band"), ("in band", "in_band"),
                       ("near area", "near_largest"), ("off-scan", "off"), ("beyond", "beyond")):
        out.write("%-9s right: %s\n" % (label, quantiles([r[key] for r in right])))
        out.write("%-9s other: %s\n" % (label, quantiles([r[key] for r in other])))
    area = lambda rs: "%.2f..%.2f m2" % (min(r["level"] for r in rs), max(r["level"] for r in rs)) if rs else "none"
    out.write("level area off the scan: right %s, other %s\n" % (area(right), area(other)))
    out.write("\nnear-miss limit -> right placements warned / other-room runs silent (other rules as now)\n")
    for limit in NEAR_MISS_LIMITS:
        fw = sum(warned_with(r, limit) for r in right)
        silent = sum(not warned_with(r, limit) for r in other)
        out.write("  %5.1f%%: %3d of %d right warned, %3d of %d other silent\n"
                  % (100 * limit, fw, len(right), silent, len(other)))
    out.write("\nrules on their own -> right placements warned / other-room runs silent\n")
    lacks = lambda r: r["beyond"] > MAX_BEYOND or r["level"] >= MAX_LEVEL_AREA
    out.write("\nwarnings by kind (right / other): %s\n" % ", ".join(
        "%s %d/%d" % (k, sum(k in r["warnings"] for r in right), sum(k in r["warnings"] for r in other))
        for k, _ in WARNING_KINDS))
    for label, rule in RULES + [
            ("beyond > 1% or level area >= 2 m2 (no explained gate)", lacks),
            ("off-scan > 5% or beyond > 1% or level area >= 2 m2", lambda r: r["off"] > 0.05 or lacks(r))]:
        out.write("  %-58s %3d of %d right warned, %3d of %d other silent\n"
                  % (label, sum(bool(rule(r)) for r in right), len(right), sum(not rule(r) for r in other), len(other)))
    # Other-room runs that only the near-miss rule can catch: explained
    # enough and nothing else fired.
    only = [r for r in other if r["in_band"] >= MIN_EXPLAINED
            and not any(k not in ("unexplained", "near", "lacks") for k in r["warnings"])
            and not (r["in_band"] < WELL_EXPLAINED and (r["beyond"] > MAX_BEYOND or r["level"] >= MAX_LEVEL_AREA))]
    out.write("other-room runs only the near-miss rule can warn: %s\n" % quantiles([r["near_miss"] for r in only]))


def parse_range(text):
    a, _, b = text.partition("..")
    return list(range(int(a), int(b or a) + 1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarnwick", required=True)
    ap.add_argument("--synth", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--families", default="1..2")
    ap.add_argument("--other-mirrored", action="store_true")
    ap.add_argument("--downsample", default="0.005,0.01,0.02,0.05")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--scan-variety", action="store_true")
    opts = ap.parse_args()
    try:
        seeds = parse_range(opts.families)
        downsamples = [float(v) for v in opts.downsample.split(",")]
    except ValueError as e:
        print("align_realism: %s" % e, file=sys.stderr)
        return 2
    started = time.monotonic()
    families = [draw_family(s) for s in seeds]
    for f in families:
        o = f["other"]
        var = f["variety"]
        print("family %d: room %s, scan yaw %g offset %s, lossy crf %d; other room %s%s"
              % (f["seed"], ",".join("%g" % v for v in f["room"]), f["yaw"], ",".join("%g" % v for v in f["offset"]),
                 f["crf"], ",".join("%g" % v for v in f["room"]) + " furnished mirrored" if opts.other_mirrored
                 else ",".join("%g" % v for v in o["room"]),
                 "; scans of %g m triangles, %d moved, %d missing" % (var["cell"], var["moved"], var["missing"])
                 if opts.scan_variety else ""))
    sys.stdout.flush()
    rows = []
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=opts.jobs) as pool:
            made = {pool.submit(make_takes, f, opts): f for f in families}
            clouds = []
            for fut in concurrent.futures.as_completed(made):
                f = made[fut]
                base, takes, other_scan = fut.result()
                for enc, take in takes.items():
                    for ds in downsamples:
                        clouds.append(pool.submit(run_cloud, f, base, enc, take, other_scan, ds, opts))
            for fut in concurrent.futures.as_completed(clouds):
                for r in fut.result():
                    rows.append(r)
                    print(line_of(r))
                    sys.stdout.flush()
    except HarnessError as e:
        print("align_realism: %s" % e, file=sys.stderr)
        return 3
    rows.sort(key=lambda r: (r["family"], r["enc"], r["ds"], r["scan"]))
    with open(os.path.join(opts.work, "runs.jsonl"), "w") as fh:
        for r in rows:
            fh.write(json.dumps(r) + "\n")
    print("\n=== runs, in order ===")
    for r in rows:
        print(line_of(r))
    summary(rows, sys.stdout)
    print("elapsed %.0f s; files in %s (runs.jsonl: every figure)" % (time.monotonic() - started, opts.work))
    return 0


if __name__ == "__main__":
    sys.exit(main())
