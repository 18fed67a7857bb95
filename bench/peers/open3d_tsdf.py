#!/usr/bin/python3
"""Peer side of the build benchmark: Open3D's TSDF fusion of the depth frames
of a twk_synth take, with the poses of its tracking file. Run with Debian's
/usr/bin/python3 (python3-open3d) and OMP_NUM_THREADS=1.

    open3d_tsdf.py TAKE_DIR [VOXEL]

Decoding the depth video (through the ffmpeg command), turning codes into
metres, integrating every frame and extracting the fused cloud are all timed,
as the build decodes, back-projects and writes. Prints key=value pairs.
"""
import json
import math
import os
import subprocess
import sys
import time

import numpy as np
import open3d as o3d


def poses(path):
    """Camera-to-world matrices of the camera records, in file order: z is
    the view direction (forward negated), x = z cross up, y = z cross x."""
    out = []
    with open(path) as f:
        for line in f:
            rec = json.loads(line)
            if rec.get("com") != "render":
                continue
            cam = next((t for t in rec.get("td", []) if t.get("tag") == "camera"), None)
            if cam is None:
                continue
            z = -np.asarray(cam["forward"], dtype=float)
            z /= np.linalg.norm(z)
            x = np.cross(z, np.asarray(cam["up"], dtype=float))
            x /= np.linalg.norm(x)
            y = np.cross(z, x)
            y /= np.linalg.norm(y)
            m = np.eye(4)
            m[:3, 0], m[:3, 1], m[:3, 2] = x, y, z
            m[:3, 3] = cam["pose"]
            out.append(m)
    return out


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: open3d_tsdf.py TAKE_DIR [VOXEL]")
    take = sys.argv[1]
    voxel = float(sys.argv[2]) if len(sys.argv) == 3 else 0.01
    truth = json.load(open(os.path.join(take, "truth.json")))
    w, h = truth["video"]["width"], truth["video"]["height"]
    k = truth["camera"]["depth_intrinsics"]
    scale = truth["depth_code"]["full_scale_m"]
    intr = o3d.camera.PinholeCameraIntrinsic(w, h, k["fx"], k["fy"], k["cx"] - 0.5, k["cy"] - 0.5)
    cams = poses(os.path.join(take, "tracking.jsonl"))

    t0 = time.perf_counter()
    volume = o3d.pipelines.integration.ScalableTSDFVolume(
        voxel_length=voxel, sdf_trunc=4 * voxel, color_type=o3d.pipelines.integration.TSDFVolumeColorType.NoColor)
    dec = subprocess.Popen(["ffmpeg", "-v", "error", "-i", os.path.join(take, "depth.mp4"), "-f", "rawvideo",
                            "-pix_fmt", "yuv420p", "-"], stdout=subprocess.PIPE)
    frame_bytes = w * h * 3 // 2
    # Limited-range inverted codes: code 16 and below, or 235 and above,
    # carry no depth.
    codes = np.arange(256, dtype=np.float64)
    lut = (255.0 - (codes - 16.0) * 255.0 / 219.0) * scale / 255.0
    lut[(codes <= 16) | (codes >= 235)] = 0.0
    lut = lut.astype(np.float32)
    grey = o3d.geometry.Image(np.zeros((h, w, 3), dtype=np.uint8))
    n = 0
    while True:
        buf = dec.stdout.read(frame_bytes)
        if len(buf) < frame_bytes or n >= len(cams):
            break
        y = np.frombuffer(buf, dtype=np.uint8, count=w * h).reshape(h, w)
        depth = o3d.geometry.Image(lut[y])
        rgbd = o3d.geometry.RGBDImage.create_from_color_and_depth(
            grey, depth, depth_scale=1.0, depth_trunc=4.0, convert_rgb_to_intensity=False)
        volume.integrate(rgbd, intr, np.linalg.inv(cams[n]))
        n += 1
    dec.stdout.close()
    dec.wait()
    cloud = volume.extract_point_cloud()
    seconds = time.perf_counter() - t0
    print(f"frames={n} voxel={voxel} points={len(cloud.points)} seconds={seconds:.2f}")


if __name__ == "__main__":
    main()
