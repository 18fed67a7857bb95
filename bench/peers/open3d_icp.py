#!/usr/bin/python3
"""Peer side of the ICP benchmark: Open3D's point-to-plane ICP on the pair
bench_geometry wrote (source.bin, target.bin with our normals, pose.txt), from
the same start pose. Run with Debian's /usr/bin/python3 (python3-open3d).

    open3d_icp.py SCENE_DIR [REPEATS]

Prints one line of key=value pairs per variant; T is the final 4x4 transform,
row-major, mapping the source onto the target (the convention of our pose).
Open3D's thread count follows OMP_NUM_THREADS, which must be set before the
module is imported, so the calling script runs this once per thread count.
"""
import os
import sys
import time

import numpy as np
import open3d as o3d


def read_records(path, width):
    with open(path, "rb") as f:
        n = int(np.frombuffer(f.read(8), dtype="<u8")[0])
        data = np.frombuffer(f.read(), dtype="<f8").copy()
    if data.size != n * width:
        sys.exit(f"open3d_icp: {path}: expected {n} records of {width} doubles, found {data.size} doubles")
    return data.reshape(n, width)


def read_poses(path):
    poses = {}
    with open(path) as f:
        for line in f:
            name, *values = line.split()
            poses[name] = [float(v) for v in values]
    return poses


def matrix(yaw, tx, ty, tz):
    c, s = np.cos(yaw), np.sin(yaw)
    return np.array([[c, 0, s, tx], [0, 1, 0, ty], [-s, 0, c, tz], [0, 0, 0, 1]], dtype=float)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: open3d_icp.py SCENE_DIR [REPEATS]")
    scene = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) == 3 else 3
    src = read_records(os.path.join(scene, "source.bin"), 3)
    tgt = read_records(os.path.join(scene, "target.bin"), 6)
    start = matrix(*read_poses(os.path.join(scene, "pose.txt"))["start"])

    source = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(np.ascontiguousarray(src)))
    target = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(np.ascontiguousarray(tgt[:, :3])))
    target.normals = o3d.utility.Vector3dVector(np.ascontiguousarray(tgt[:, 3:]))
    reg = o3d.pipelines.registration
    plane = reg.TransformationEstimationPointToPlane()

    # "single": one distance, the first distance of our schedule, as many
    # iterations as ours may take. "coarse-fine": Open3D's usual two-scale
    # use, the two ends of our schedule with half the iterations each.
    variants = {
        "single": [(0.6, 60)],
        "coarse-fine": [(0.6, 30), (0.08, 30)],
    }
    threads = os.environ.get("OMP_NUM_THREADS", "all")
    for name, stages in variants.items():
        walls, cpus = [], []
        for _ in range(repeats):
            w0, c0 = time.perf_counter(), time.process_time()
            pose = start
            for distance, iterations in stages:
                crit = reg.ICPConvergenceCriteria(relative_fitness=1e-6, relative_rmse=1e-6, max_iteration=iterations)
                result = reg.registration_icp(source, target, distance, pose, plane, crit)
                pose = result.transformation
            walls.append(time.perf_counter() - w0)
            cpus.append(time.process_time() - c0)
        t = " ".join(f"{v:.17g}" for v in np.asarray(pose).reshape(-1))
        print(
            f"open3d variant={name} threads={threads} wall_s={np.median(walls):.4f} cpu_s={np.median(cpus):.4f} "
            f"fitness={result.fitness:.6f} rmse={result.inlier_rmse:.6g} T={t.replace(' ', ',')}"
        )


if __name__ == "__main__":
    main()
