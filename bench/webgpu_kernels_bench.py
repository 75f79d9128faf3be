"""The WebGPU compute kernels against ostrel's own CPU backend, size by size.

For each kernel and size the script runs the same call with backend="cpu" and
backend="webgpu" (rounds interleaved, best of --repeats runs each) and prints
both times, their ratio (webgpu / cpu: below 1 means the device is faster) and
the largest difference between the two results, so that a wrong result shows
beside the time. Sizes straddle 65,535 in each kernel's long dimension.

    make build JOBS=3
    PYTHONPATH=build/python python3 bench/webgpu_kernels_bench.py [--sizes 1000,20000,100000]
"""

import argparse
import time

import numpy as np

import ostrel._native as native


def best_s(fn, repeats):
    best, out = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def chain(n):
    values = [0.001] + [1.0] * (n - 1)
    ops = [0] + [2] * (n - 1)
    left = [0] + list(range(n - 1))
    right = [0] + [0] * (n - 1)
    return values, ops, left, right


def cases(sizes, epoch_counts):
    rng = np.random.default_rng(87)
    for width in sizes:
        x = rng.standard_normal((8, width)).astype(np.float32).tolist()
        w = rng.standard_normal(width * 4).astype(np.float32).tolist()
        yield f"dense 8x{width}->4", lambda be, x=x, w=w: native.accelerator_dense_layer_value(x, w, [0.5] * 4, be)
        xf = rng.standard_normal((8, width)).tolist()
        yield f"affine 8x{width}", lambda be, x=xf, c=width: native.accelerator_affine_scores_value(
            x, [0.1] * c, [0.01] * c, [1.0] * 8, be)
        yield f"layer_norm 2x{width}", lambda be, x=np.ravel(xf[:2]).tolist(), c=width: (
            native.accelerator_layer_norm_value(x, [1.0] * c, [0.0] * c, 2, c, be))
        logits = rng.standard_normal(width).astype(np.float32).tolist()
        yield f"csr_row_softmax 1 row x{width}", lambda be, l=logits, c=width: (
            native.accelerator_csr_row_softmax_value([0, c], l, be))
        idx = rng.integers(0, width, width).tolist()
        vals = rng.standard_normal(width).astype(np.float32).tolist()
        yield f"csr_diffusion degree {width}", lambda be, i=idx, v=vals, c=width: (
            native.accelerator_csr_diffusion_value([0, c] + [c] * (c - 1), i, [0.5] * c, v, 1, be))
    for n in sizes:
        graph = chain(n)
        yield f"scalar_graph chain {n}", lambda be, g=graph: native.accelerator_scalar_graph_value(*g, be)
        values, ops, left, right = graph
        ops = [1] + ops[1:]
        yield f"scalar_graph_train_step chain {n}", lambda be, v=values, o=ops, l=left, r=right: (
            native.accelerator_scalar_graph_train_step_value(v, o, l, r, [0] * len(v), len(v) - 1, [0.5], [0.0],
                                                             [0.0], 1, 0.1, 0.0, be)[0])
    for width in (16, 1024):
        depth = 100_000 // width
        wide = ([0.5] * width + [0.0] * (width * (depth - 1)), [0] * width + [5] * (width * (depth - 1)),
                list(range(width)) + [i - width for i in range(width, width * depth)], [0] * (width * depth))
        yield f"scalar_graph {depth} levels x {width}", lambda be, g=wide: native.accelerator_scalar_graph_value(*g, be)
        # The same graph trained, its first level as parameter nodes.
        train = ([0.0] * len(wide[0]), [1] * width + wide[1][width:], wide[2], wide[3])
        ids = list(range(width)) + [0] * (width * (depth - 1))
        yield f"scalar_graph_train_step {depth} levels x {width}", lambda be, g=train, i=ids, w=width: (
            native.accelerator_scalar_graph_train_step_value(*g, i, len(g[0]) - 1, [0.1] * w, [0.0] * w, [0.0] * w,
                                                             1, 0.01, 0.0, be)[1])
    xs = rng.standard_normal((200, 8)).astype(np.float32).tolist()
    ys = rng.standard_normal(200).astype(np.float32).tolist()
    params = (rng.standard_normal(16 * 8 + 2 * 16 + 1) * 0.3).astype(np.float32).tolist()
    for epochs in epoch_counts:
        yield f"train_tanh_mlp 200x8 h16 epochs {epochs}", lambda be, e=epochs: (
            native.accelerator_train_tanh_mlp_value(xs, ys, 16, e, 0.01, params, be))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--sizes", default="1000,20000,100000",
                        help="row lengths, degrees and node counts, comma-separated")
    parser.add_argument("--epochs", default="1,5,50", help="tanh-MLP epoch counts, comma-separated")
    args = parser.parse_args()
    print(f"{'kernel':42} {'cpu s':>9} {'webgpu s':>9} {'ratio':>8} {'max |diff|':>11}")
    sizes = [int(v) for v in args.sizes.split(",")]
    epochs = [int(v) for v in args.epochs.split(",")]
    for name, call in cases(sizes, epochs):
        cpu_s, cpu = best_s(lambda: call("cpu"), args.repeats)
        gpu_s, gpu = best_s(lambda: call("webgpu"), args.repeats)
        diff = float(np.max(np.abs(np.asarray(gpu, dtype=np.float64) - np.asarray(cpu, dtype=np.float64))))
        print(f"{name:42} {cpu_s:9.4f} {gpu_s:9.4f} {gpu_s / cpu_s:8.2f} {diff:11.3g}", flush=True)


if __name__ == "__main__":
    main()
