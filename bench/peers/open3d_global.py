#!/usr/bin/python3
"""Peer side of the alignment benchmark: Open3D's global registration (FPFH
features, RANSAC on feature matches) followed by point-to-plane ICP, on the
same scan mesh and cloud `tarnwick align` gets. Run with Debian's
/usr/bin/python3 (python3-open3d).

    open3d_global.py SCAN_OBJ CLOUD_PLY [SAMPLES]

The mesh is read here (Open3D's own OBJ reader drops quads) and sampled like
ours (150,000 points with normals by default); a cloud whose header says
up_axis=z is rotated back to +Y-up as align does. Everything after the
imports is timed. Prints key=value pairs.
"""
import sys
import time

import numpy as np
import open3d as o3d


def read_obj(path):
    verts, tris = [], []
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "v":
                verts.append([float(x) for x in w[1:4]])
            elif w[0] == "f":
                idx = [int(x.split("/")[0]) for x in w[1:]]
                idx = [i - 1 if i > 0 else len(verts) + i for i in idx]
                for j in range(1, len(idx) - 1):
                    tris.append([idx[0], idx[j], idx[j + 1]])
    mesh = o3d.geometry.TriangleMesh(o3d.utility.Vector3dVector(np.asarray(verts)),
                                     o3d.utility.Vector3iVector(np.asarray(tris, dtype=np.int32)))
    mesh.compute_triangle_normals()
    return mesh


def z_up(path):
    with open(path, "rb") as f:
        header = f.read(4096).split(b"end_header")[0].decode("ascii", "replace")
    for line in header.splitlines():
        if line.startswith("comment") and "up_axis=z" in line.split():
            return True
    return False


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: open3d_global.py SCAN_OBJ CLOUD_PLY [SAMPLES]")
    samples = int(sys.argv[3]) if len(sys.argv) == 4 else 150000
    t0 = time.perf_counter()
    mesh = read_obj(sys.argv[1])
    target = mesh.sample_points_uniformly(samples, use_triangle_normal=True)
    source = o3d.io.read_point_cloud(sys.argv[2])
    if z_up(sys.argv[2]):
        p = np.asarray(source.points)
        source.points = o3d.utility.Vector3dVector(np.stack([p[:, 0], p[:, 2], -p[:, 1]], axis=1))
    reg = o3d.pipelines.registration
    voxel = 0.05

    def features(pc):
        down = pc.voxel_down_sample(voxel)
        down.estimate_normals(o3d.geometry.KDTreeSearchParamHybrid(radius=2 * voxel, max_nn=30))
        fpfh = reg.compute_fpfh_feature(down, o3d.geometry.KDTreeSearchParamHybrid(radius=5 * voxel, max_nn=100))
        return down, fpfh

    src_down, src_fpfh = features(source)
    tgt_down, tgt_fpfh = features(target)
    dist = 1.5 * voxel
    ransac = reg.registration_ransac_based_on_feature_matching(
        src_down, tgt_down, src_fpfh, tgt_fpfh, True, dist, reg.TransformationEstimationPointToPoint(False), 3,
        [reg.CorrespondenceCheckerBasedOnEdgeLength(0.9), reg.CorrespondenceCheckerBasedOnDistance(dist)],
        reg.RANSACConvergenceCriteria(100000, 0.999))
    icp = reg.registration_icp(source, target, 0.08, ransac.transformation,
                               reg.TransformationEstimationPointToPlane(),
                               reg.ICPConvergenceCriteria(max_iteration=60))
    seconds = time.perf_counter() - t0
    t = icp.transformation
    yaw = np.degrees(np.arctan2(t[0, 2], t[0, 0]))
    print(f"seconds={seconds:.2f} fitness={icp.fitness:.3f} rmse={icp.inlier_rmse:.4f} "
          f"yaw_deg={yaw:.2f} tx={t[0, 3]:.3f} ty={t[1, 3]:.3f} tz={t[2, 3]:.3f}")


if __name__ == "__main__":
    main()
