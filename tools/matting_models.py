#!/usr/bin/python3
"""Writes the tiny ONNX networks the matting tool's tests run.

Run with Debian's interpreter (/usr/bin/python3, which has python3-onnx):
    /usr/bin/python3 tools/matting_models.py tests/matting/models

Each network takes the tool's input, a [1,3,512,512] float tensor of RGB
values scaled to [-1, 1], and is a single 1x1 convolution, so its output is
known exactly:
  red_alpha.onnx    [1,1,512,512]: alpha = 0.5 * red + 0.5, i.e. the red
                    byte / 255; a frame's matte reproduces its red channel.
  two_channel.onnx  [1,2,512,512]: not a matte shape; the tool must refuse it.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def conv_model(name, weights, bias):
    out_channels = weights.shape[0]
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 512, 512])
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, out_channels, 512, 512])
    w = numpy_helper.from_array(weights.astype(np.float32), "w")
    b = numpy_helper.from_array(bias.astype(np.float32), "b")
    # The importer of the dnn module wants the kernel shape spelled out.
    conv = helper.make_node("Conv", ["input", "w", "b"], ["output"], kernel_shape=[1, 1])
    graph = helper.make_graph([conv], name, [inp], [out], initializer=[w, b])
    model = helper.make_model(graph, producer_name="matting_models",
                              opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(folder, exist_ok=True)
    red = conv_model("red_alpha",
                     np.array([[[[0.5]], [[0.0]], [[0.0]]]]), np.array([0.5]))
    two = conv_model("two_channel",
                     np.array([[[[0.5]], [[0.0]], [[0.0]]],
                               [[[0.0]], [[0.5]], [[0.0]]]]), np.array([0.5, 0.5]))
    onnx.save(red, os.path.join(folder, "red_alpha.onnx"))
    onnx.save(two, os.path.join(folder, "two_channel.onnx"))


if __name__ == "__main__":
    main()
