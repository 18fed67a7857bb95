#!/usr/bin/python3
"""Writes the tiny ONNX networks the matting tool's tests run.

usage: matting_models.py [--bench] [FOLDER]
       matting_models.py --help

Run with Debian's interpreter (/usr/bin/python3, which has python3-onnx and
python3-numpy):
    /usr/bin/python3 tools/matting_models.py tests/matting/models

FOLDER (default: the current folder) is created when missing.

Each network takes the tool's input, a [1,3,512,512] float tensor of RGB
values scaled to [-1, 1], and is a single 1x1 convolution, so its output is
known exactly:
  red_alpha.onnx    [1,1,512,512]: alpha = 0.5 * red + 0.5, i.e. the red
                    byte / 255; a frame's matte reproduces its red channel.
  two_channel.onnx  [1,2,512,512]: not a matte shape; the tool must refuse it.

With --bench it writes bench_net.onnx instead: a few 3x3 convolutions and a
sigmoid, heavy enough that a timing run does real work in the forward pass
(used by bench/dovrath_speed.sh; not checked in).
"""
import os
import sys

# --help must work under any interpreter; the writing needs Debian's modules.
try:
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    MISSING = None
except ImportError as error:
    MISSING = error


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


def bench_model(seed=7):
    rng = np.random.default_rng(seed)
    inits, nodes = [], []

    def conv(src, dst, cin, cout, k):
        w = numpy_helper.from_array((rng.standard_normal((cout, cin, k, k)) * 0.2).astype(np.float32), dst + "_w")
        b = numpy_helper.from_array(np.zeros(cout, np.float32), dst + "_b")
        inits.extend([w, b])
        pad = k // 2
        nodes.append(helper.make_node("Conv", [src, dst + "_w", dst + "_b"], [dst],
                                      kernel_shape=[k, k], pads=[pad, pad, pad, pad]))

    conv("input", "c1", 3, 8, 3)
    nodes.append(helper.make_node("Relu", ["c1"], ["r1"]))
    conv("r1", "c2", 8, 8, 3)
    nodes.append(helper.make_node("Relu", ["c2"], ["r2"]))
    conv("r2", "c3", 8, 1, 1)
    nodes.append(helper.make_node("Sigmoid", ["c3"], ["output"]))
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 512, 512])
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, 512, 512])
    graph = helper.make_graph(nodes, "bench_net", [inp], [out], initializer=inits)
    model = helper.make_model(graph, producer_name="matting_models",
                              opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model


def main():
    args = sys.argv[1:]
    if "--help" in args or "-h" in args:
        sys.stdout.write(__doc__)
        return 0
    bench = "--bench" in args
    args = [a for a in args if a != "--bench"]
    # An unknown option would otherwise become the name of a new folder.
    unknown = [a for a in args if a.startswith("-")]
    if unknown or len(args) > 1:
        why = "unknown option " + unknown[0] if unknown else "one FOLDER at most"
        sys.stderr.write("matting_models.py: " + why + "\n\n" + __doc__)
        return 2
    if MISSING is not None:
        sys.stderr.write("matting_models.py: %s; run it with /usr/bin/python3 and Debian's "
                         "python3-onnx and python3-numpy installed\n" % MISSING)
        return 1
    folder = args[0] if args else "."
    os.makedirs(folder, exist_ok=True)
    if bench:
        onnx.save(bench_model(), os.path.join(folder, "bench_net.onnx"))
        return 0
    red = conv_model("red_alpha",
                     np.array([[[[0.5]], [[0.0]], [[0.0]]]]), np.array([0.5]))
    two = conv_model("two_channel",
                     np.array([[[[0.5]], [[0.0]], [[0.0]]],
                               [[[0.0]], [[0.5]], [[0.0]]]]), np.array([0.5, 0.5]))
    onnx.save(red, os.path.join(folder, "red_alpha.onnx"))
    onnx.save(two, os.path.join(folder, "two_channel.onnx"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
