#!/usr/bin/python3
"""The short table of bench/geometry_peers.sh: reads what bench_geometry and the
two peers left in WORK_DIR and prints rates, times, pose errors and the
verdict on each target.

    geometry_table.py WORK_DIR

WORK_DIR holds ours.json (Google Benchmark's JSON output), embree.txt,
open3d.txt (key=value lines) and scene/ (the files bench_geometry wrote).
"""
import json
import math
import os
import sys

import numpy as np


def key_values(path):
    rows = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            rows.append(dict(w.split("=", 1) for w in words[1:]))
    return rows


def pose_matrix(yaw, tx, ty, tz):
    c, s = math.cos(yaw), math.sin(yaw)
    return np.array([[c, 0, s, tx], [0, 1, 0, ty], [-s, 0, c, tz], [0, 0, 0, 1]], dtype=float)


def read_poses(path):
    poses = {}
    with open(path) as f:
        for line in f:
            name, *values = line.split()
            poses[name] = pose_matrix(*[float(v) for v in values])
    return poses


def errors(estimate, truth, source):
    """Rotation error (degrees, full 3D angle), translation error (mm) and the
    RMS displacement of the source points between the two poses (mm)."""
    r = estimate[:3, :3].T @ truth[:3, :3]
    angle = math.degrees(math.acos(max(-1.0, min(1.0, (np.trace(r) - 1) / 2))))
    dt = 1000 * float(np.linalg.norm(estimate[:3, 3] - truth[:3, 3]))
    pts = np.hstack([source, np.ones((len(source), 1))])
    moved = (pts @ estimate.T)[:, :3] - (pts @ truth.T)[:, :3]
    point = 1000 * float(np.sqrt(np.mean(np.sum(moved * moved, axis=1))))
    return angle, dt, point


def seconds(bench):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[bench["time_unit"]]
    return bench["cpu_time"] * scale, bench["real_time"] * scale


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: geometry_table.py WORK_DIR")
    work = sys.argv[1]
    scene = os.path.join(work, "scene")
    with open(os.path.join(work, "ours.json")) as f:
        ours = {b["name"]: b for b in json.load(f)["benchmarks"]}
    embree = key_values(os.path.join(work, "embree.txt"))[0]
    open3d = key_values(os.path.join(work, "open3d.txt"))

    build_cpu, _ = seconds(ours["bvh_build"])
    ours_rate = ours["raycast"]["rays_per_s"]
    their_rate = float(embree["rays_per_s"])
    ratio = their_rate / ours_rate
    print(f"Ray casts: {int(embree['triangles']):,} triangles, {int(embree['rays']):,} camera rays, one thread, CPU time")
    print(f"  {'side':<10}{'build':>12}{'rays/s':>14}")
    print(f"  {'ours':<10}{build_cpu * 1e3:>9.1f} ms{ours_rate / 1e6:>12.2f} M")
    print(f"  {'Embree':<10}{float(embree['build_s']) * 1e3:>9.1f} ms{their_rate / 1e6:>12.2f} M")
    verdict = "met" if ratio <= 3 else f"MISSED by {ratio / 3:.2f}x"
    print(f"  Embree is {ratio:.2f}x faster (target: at most 3x): {verdict}")
    print(
        f"  nearest t on {int(embree['checked']):,} sampled rays: {embree['hit_miss']} hit/miss disagreements, "
        f"{embree['t_off']} with |dt| > 1e-5 (1 + t) (max |dt| {float(embree['max_dt']):.2g}), "
        f"{embree['other_triangle']} on another triangle"
    )

    source = np.fromfile(os.path.join(scene, "source.bin"), dtype="<f8", offset=8).reshape(-1, 3)
    poses = read_poses(os.path.join(scene, "pose.txt"))
    truth = poses["truth"]
    icp = ours["icp_refine/70"]
    cpu, wall = seconds(icp)
    rows = []
    for trim in ("70", "100"):
        bench = ours.get(f"icp_refine/{trim}")
        if bench is None:
            continue
        pose = read_poses(os.path.join(scene, f"pose_ours_trim{trim}.txt"))[f"ours_trim{trim}"]
        label = "ours (4 DoF)" if trim == "70" else "ours, trim 1 (check)"
        rows.append((label, "1", *seconds(bench), *errors(pose, truth, source)))
    for o in open3d:
        t = np.array([float(v) for v in o["T"].split(",")]).reshape(4, 4)
        rows.append((f"Open3D {o['variant']}", o["threads"], float(o["cpu_s"]), float(o["wall_s"]),
                     *errors(t, truth, source)))
    start_err = errors(poses["start"], truth, source)
    print()
    print(f"ICP: {len(source):,} source points onto 150,000 oriented targets; start is "
          f"{start_err[0]:.2f} deg and {start_err[1]:.0f} mm off the truth")
    print(f"  {'side':<22}{'threads':>8}{'CPU s':>9}{'wall s':>9}{'rot err deg':>13}{'t err mm':>10}{'pt err mm':>11}")
    for name, threads, c, w, rot, dt, pt in rows:
        print(f"  {name:<22}{threads:>8}{c:>9.3f}{w:>9.3f}{rot:>13.5f}{dt:>10.3f}{pt:>11.3f}")
    print(f"  ours: {int(icp['iterations'])} iterations, converged {bool(icp['converged'])}")
    parts = []
    for name, b in ours.items():
        if name.startswith("icp_nearest/"):
            parts.append(f"{seconds(b)[0] * 1e3:.0f} ms at {int(name.split('/')[1]) / 1000:g} m "
                         f"({b['candidates']:.0f} candidates each)")
    if parts:
        print(f"  ours, one iteration's {len(source):,} nearest-target queries: " + ", ".join(parts))
    single = [r for r in rows if r[0].startswith("Open3D") and r[1] == "1"]
    if single:
        fastest = min(single, key=lambda r: r[2])
        speed = "met" if cpu < fastest[2] else f"MISSED: ours takes {cpu / fastest[2]:.1f}x the CPU time"
        print(f"  faster than Open3D (fastest one-thread variant, {fastest[0]}): {speed}")
        best_err = min(r[6] for r in single)
        closer = "met" if rows[0][6] <= best_err else f"MISSED ({rows[0][6]:.3f} mm against {best_err:.3f} mm)"
        print(f"  pose at least as close to the truth (point error): {closer}")


if __name__ == "__main__":
    main()
