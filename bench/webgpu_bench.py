"""WebGPU kernels: the compute service against `wgpu` running the same WGSL.

Each kernel runs at a small and a working size (dense 4,096x256->256; CSR
10^4 nodes, 10^5 edges; AdamW and layer norm 10^6 elements; a 10^4-node
scalar graph; tanh-MLP 1,000 rows x 8 inputs x 16 hidden x 5 epochs) three
ways, each in its own process: ostrel with
backend="webgpu", the `wgpu` package doing everything per call (shader
module, pipeline, buffers, dispatch, read-back) with the kernel sources of
src/accelerator/webgpu/kernels on the same adapter, and ostrel's CPU
backend. The service is timed twice: through the Python functions (with
their argument and result conversion, which the CPU column also pays) and
from C++ (build/bench/bench_webgpu_kernels, same sizes, no conversion).
Rounds are interleaved; each figure is the minimum over rounds of the median
of a few calls. It also prints the device creation time, and checks that
`wgpu` and the service give the same bits. The scalar-graph, training-step
and tanh-MLP kernels are one device invocation each: their rows show that
sequential cost against the CPU backend.

    make bench && PYTHONPATH=build/python python3 bench/webgpu_bench.py [--rounds 3] [--cores 1|all] [--kernels adamw,layer_norm]
"""

import argparse
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
KERNELS = ROOT / "src" / "accelerator" / "webgpu" / "kernels"

SIZES = {
    "dense": {"small": (64, 16, 16), "working": (4096, 256, 256)},
    "affine": {"small": (256, 8), "working": (100_000, 32)},
    "pair": {"small": (64, 16, 256), "working": (10_000, 64, 100_000)},
    "vector_add": {"small": (4096,), "working": (1_000_000,)},
    "csr_diffusion": {"small": (100, 1_000, 4), "working": (10_000, 100_000, 4)},
    "csr_backward": {"small": (100, 1_000, 4), "working": (10_000, 100_000, 4)},
    "row_softmax": {"small": (100, 1_000), "working": (10_000, 100_000)},
    "row_softmax_backward": {"small": (100, 1_000), "working": (10_000, 100_000)},
    "adamw": {"small": (4096,), "working": (1_000_000,)},
    "layer_norm": {"small": (64, 64), "working": (15_625, 64)},
    # One device invocation each: quoted against the CPU backend.
    "scalar_graph": {"small": (100,), "working": (10_000,)},
    "scalar_train": {"small": (100,), "working": (10_000,)},
    "tanh_mlp": {"small": (64, 8, 16, 1), "working": (1_000, 8, 16, 5)},
}


def make_inputs(kernel, size):
    rng = np.random.default_rng(7)
    f32 = lambda *shape: rng.standard_normal(shape).astype(np.float32)  # noqa: E731
    if kernel == "dense":
        rows, cols, outs = size
        return {"x": f32(rows, cols), "w": f32(cols, outs), "b": f32(outs)}
    if kernel == "affine":
        rows, cols = size
        return {"x": rng.standard_normal((rows, cols)), "m": rng.standard_normal(cols),
                "w": rng.standard_normal(cols), "b": rng.standard_normal(rows)}
    if kernel == "pair":
        nodes, dim, pairs = size
        p = rng.integers(0, nodes, size=(pairs, 2)).astype(np.uint32)
        return {"e": f32(nodes, dim), "p": p, "pairs": [tuple(q) for q in p.tolist()]}
    if kernel == "vector_add":
        return {"n": size[0]}
    if kernel == "adamw":
        n = size[0]
        return {"p": f32(n), "m": f32(n), "v": np.abs(f32(n)), "g": f32(n)}
    if kernel == "layer_norm":
        rows, width = size
        return {"x": f32(rows * width), "gamma": f32(width), "beta": f32(width), "rows": rows, "width": width}
    if kernel in ("scalar_graph", "scalar_train"):
        # 16 leaves (even ones parameters), then every computing opcode over
        # earlier nodes.
        n = size[0]
        ops = np.empty(n, np.uint32)
        ops[:16] = [1, 0] * 8
        ops[16:] = rng.integers(2, 12, size=n - 16)
        upper = np.maximum(np.arange(n), 1)
        left = (rng.random(n) * upper).astype(np.uint32)
        right = (rng.random(n) * upper).astype(np.uint32)
        left[:16] = right[:16] = 0
        ids = np.zeros(n, np.uint32)
        ids[:16] = (np.arange(16) // 2) % 8
        return {"values": f32(n), "ops": ops, "left": left, "right": right, "ids": ids, "loss": n - 1,
                "params": np.full(8, 0.5, np.float32), "zeros": np.zeros(8, np.float32)}
    if kernel == "tanh_mlp":
        rows, width, hidden, epochs = size
        return {"x": f32(rows, width), "y": f32(rows), "hidden": hidden, "epochs": epochs,
                "p": (f32(hidden * width + 2 * hidden + 1) * np.float32(0.3)).astype(np.float32)}
    nodes, edges = size[0], size[1]
    counts = rng.multinomial(edges, np.ones(nodes) / nodes)
    indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.uint32)
    indices = rng.integers(0, nodes, size=edges).astype(np.uint32)
    out = {"indptr": indptr, "indices": indices, "weights": rng.uniform(0.1, 1.0, edges).astype(np.float32),
           "logits": f32(edges), "edge_grad": f32(edges)}
    # Softmax weights of the logits, row by row, for the gradient kernel.
    soft = np.empty(edges, np.float32)
    for r in range(nodes):
        z = out["logits"][indptr[r]:indptr[r + 1]]
        if z.size:
            e = np.exp(z - z.max())
            soft[indptr[r]:indptr[r + 1]] = e / e.sum()
    out["softmax"] = soft
    if len(size) > 2:
        out["channels"] = size[2]
        out["values"] = f32(nodes * size[2] * 2)  # two batches
        out["grad"] = f32(nodes * size[2] * 2)
    return out


# ---- ostrel -------------------------------------------------------------------


def run_ostrel(kernel, d, backend):
    """One call as a user makes it; the result as the service returns it."""
    import ostrel._native as n
    if kernel == "dense":
        return n.accelerator_dense_layer_value(d["x"], d["w"].ravel(), d["b"], backend)
    if kernel == "affine":
        return n.accelerator_affine_scores_value(d["x"], d["m"], d["w"], d["b"], backend)
    if kernel == "pair":
        return n.accelerator_pair_sigmoid_scores_value(d["e"], d["pairs"], backend)
    if kernel == "vector_add":
        return json.loads(n.accelerator_dispatch_report_value(backend, d["n"]))["checksum"]
    if kernel == "csr_diffusion":
        return n.accelerator_csr_diffusion_value(d["indptr"], d["indices"], d["weights"], d["values"],
                                                 d["channels"], backend)
    if kernel == "csr_backward":
        return n.accelerator_csr_diffusion_backward_value(d["indptr"], d["indices"], d["weights"], d["values"],
                                                          d["grad"], d["channels"], backend)
    if kernel == "row_softmax":
        return n.accelerator_csr_row_softmax_value(d["indptr"], d["logits"], backend)
    if kernel == "row_softmax_backward":
        return n.accelerator_csr_row_softmax_backward_value(d["indptr"], d["softmax"], d["edge_grad"], backend)
    if kernel == "adamw":
        return n.accelerator_adamw_step_value(d["p"], d["m"], d["v"], d["g"], 3, 0.01, 0.01, backend)
    if kernel == "layer_norm":
        return n.accelerator_layer_norm_value(d["x"], d["gamma"], d["beta"], d["rows"], d["width"], backend)
    if kernel == "scalar_graph":
        return n.accelerator_scalar_graph_value(d["values"], d["ops"], d["left"], d["right"], backend)
    if kernel == "scalar_train":
        return n.accelerator_scalar_graph_train_step_value(d["values"], d["ops"], d["left"], d["right"], d["ids"],
                                                           d["loss"], d["params"], d["zeros"], d["zeros"], 1, 0.01,
                                                           0.0, backend)[1:]
    if kernel == "tanh_mlp":
        return n.accelerator_train_tanh_mlp_value(d["x"], d["y"], d["hidden"], d["epochs"], 0.01, d["p"], backend)
    raise ValueError(kernel)


def as_f32(result):
    if isinstance(result, tuple):
        return np.concatenate([np.asarray(r, np.float32).ravel() for r in result])
    return np.asarray(result, np.float32).ravel()


# ---- wgpu, everything per call ----------------------------------------------------


class WgpuRunner:
    def __init__(self):
        import wgpu
        self.wgpu = wgpu
        self.device = wgpu.gpu.request_adapter_sync(power_preference="high-performance").request_device_sync()

    def run(self, source, arrays, outputs, groups):
        """arrays: (numpy array, writable) per binding; outputs: indices of
        bindings to read back; groups: (x, y)."""
        wgpu, dev = self.wgpu, self.device
        usage = wgpu.BufferUsage
        module = dev.create_shader_module(code=source)
        buffers, entries = [], []
        for i, (arr, rw) in enumerate(arrays):
            data = np.ascontiguousarray(arr)
            nbytes = max(data.nbytes, 4)
            if rw:
                buf = dev.create_buffer(size=nbytes, usage=usage.STORAGE | usage.COPY_SRC | usage.COPY_DST)
                if data.nbytes:
                    dev.queue.write_buffer(buf, 0, data)
            else:
                buf = dev.create_buffer(size=nbytes, usage=usage.STORAGE | usage.COPY_DST)
                if data.nbytes:
                    dev.queue.write_buffer(buf, 0, data)
            buffers.append(buf)
            entries.append({"binding": i, "visibility": wgpu.ShaderStage.COMPUTE,
                            "buffer": {"type": wgpu.BufferBindingType.storage if rw
                                       else wgpu.BufferBindingType.read_only_storage}})
        layout = dev.create_bind_group_layout(entries=entries)
        pipeline = dev.create_compute_pipeline(layout=dev.create_pipeline_layout(bind_group_layouts=[layout]),
                                               compute={"module": module, "entry_point": "main"})
        group = dev.create_bind_group(layout=layout, entries=[
            {"binding": i, "resource": {"buffer": b, "offset": 0, "size": b.size}} for i, b in enumerate(buffers)])
        encoder = dev.create_command_encoder()
        cpass = encoder.begin_compute_pass()
        cpass.set_pipeline(pipeline)
        cpass.set_bind_group(0, group)
        cpass.dispatch_workgroups(groups[0], groups[1], 1)
        cpass.end()
        dev.queue.submit([encoder.finish()])
        return [np.frombuffer(dev.queue.read_buffer(buffers[i]), np.float32)[: arrays[i][0].size] for i in outputs]


def run_wgpu(runner, kernel, d):
    src = lambda name: (KERNELS / f"{name}.wgsl").read_text()  # noqa: E731
    u32 = lambda *v: np.array(v, np.uint32)  # noqa: E731
    g = lambda n, w=64: max((n + w - 1) // w, 1)  # noqa: E731
    if kernel == "dense":
        x, w, b = d["x"], d["w"], d["b"]
        rows, cols, outs = x.shape[0], x.shape[1], b.size
        out = np.zeros(rows * outs, np.float32)
        (y,) = runner.run(src("dense"), [(x, 0), (w, 0), (b, 0), (out, 1), (u32(rows, cols, outs), 0)], [3],
                          (g(rows, 8), g(outs, 8)))
        return y
    if kernel == "affine":
        x = d["x"].astype(np.float32)
        rows, cols = x.shape
        out = np.zeros(rows, np.float32)
        (y,) = runner.run(src("affine"), [(x, 0), (d["m"].astype(np.float32), 0), (d["w"].astype(np.float32), 0),
                                          (d["b"].astype(np.float32), 0), (out, 1), (u32(rows, cols), 0)], [4],
                          (g(rows), 1))
        return y
    if kernel == "pair":
        e, p = d["e"], d["p"]
        out = np.zeros(len(p), np.float32)
        (y,) = runner.run(src("pair"), [(e, 0), (p, 0), (out, 1), (u32(len(p), e.shape[1]), 0)], [2], (g(len(p)), 1))
        return y
    if kernel == "vector_add":
        n = d["n"]
        i = np.arange(n, dtype=np.float32)
        out = np.zeros(n, np.float32)
        (y,) = runner.run(src("vector_add"), [(i * np.float32(0.5), 0), (i * np.float32(1.5), 0), (out, 1),
                                              (u32(n), 0)], [2], (g(n), 1))
        return float(np.sum(y.astype(np.float64)))
    f32v = lambda *v: np.array(v, np.float32).view(np.uint32)  # noqa: E731
    if kernel == "adamw":
        n = d["p"].size
        rec = np.concatenate([u32(n, 3), f32v(0.01, 0.01)])
        return np.concatenate(runner.run(src("adamw"), [(d["p"], 1), (d["m"], 1), (d["v"], 1), (d["g"], 0), (rec, 0)],
                                         [0, 1, 2], (g(n), 1)))
    if kernel == "layer_norm":
        x = d["x"]
        out = np.zeros(x.size, np.float32)
        (y,) = runner.run(src("layer_norm"), [(x, 0), (d["gamma"], 0), (d["beta"], 0), (out, 1),
                                              (u32(d["rows"], d["width"], x.size), 0)], [3], (g(x.size), 1))
        return y
    if kernel == "scalar_graph":
        (y,) = runner.run(src("scalar_graph"), [(d["values"], 1), (d["ops"], 0), (d["left"], 0), (d["right"], 0),
                                                (u32(d["values"].size), 0)], [0], (1, 1))
        return y
    if kernel == "scalar_train":
        n = d["values"].size
        graph = np.stack([d["ops"], d["left"], d["right"], d["ids"]], axis=1).ravel()
        rec = np.concatenate([u32(n, d["loss"], 8, 1), f32v(0.01, 0.0)])
        return np.concatenate(runner.run(src("scalar_train"), [(d["values"], 1), (graph, 0), (d["params"], 1),
                                                               (d["zeros"], 1), (d["zeros"], 1),
                                                               (np.zeros(n, np.float32), 1),
                                                               (np.zeros(8, np.float32), 1), (rec, 0)],
                                         [2, 3, 4], (1, 1)))
    if kernel == "tanh_mlp":
        x = d["x"]
        rec = np.concatenate([u32(x.shape[0], x.shape[1], d["hidden"], d["epochs"]), f32v(0.01), u32(0),
                              f32v(0.0), u32(0)])
        (y,) = runner.run(src("tanh_mlp"), [(x, 0), (d["y"], 0), (d["p"], 1), (rec, 0), (np.zeros(1, np.float32), 0)],
                          [2], (1, 1))
        return y
    indptr, indices, weights = d["indptr"], d["indices"], d["weights"]
    nodes, edges = indptr.size - 1, indices.size
    if kernel == "csr_diffusion":
        v, c = d["values"], d["channels"]
        out = np.zeros(v.size, np.float32)
        (y,) = runner.run(src("csr_diffusion"), [(indptr, 0), (indices, 0), (weights, 0), (v, 0), (out, 1),
                                                 (u32(nodes, c, v.size), 0)], [4], (g(v.size), 1))
        return y
    if kernel == "csr_backward":
        v, grad, c = d["values"], d["grad"], d["channels"]
        rows = np.repeat(np.arange(nodes, dtype=np.uint32), np.diff(indptr))
        order = np.argsort(indices, kind="stable")
        t_indptr = np.concatenate([[0], np.cumsum(np.bincount(indices, minlength=nodes))]).astype(np.uint32)
        graph = np.concatenate([indptr, indices, t_indptr, order.astype(np.uint32), rows[order]]).astype(np.uint32)
        gi, ge = np.zeros(v.size, np.float32), np.zeros(edges, np.float32)
        gv, gw = runner.run(src("csr_backward"), [(graph, 0), (weights, 0), (v, 0), (grad, 0), (gi, 1), (ge, 1),
                                                  (u32(nodes, c, v.size, edges, v.size // (c * nodes)), 0)],
                            [4, 5], (g(max(v.size, edges)), 1))
        return np.concatenate([gv, gw])
    if kernel == "row_softmax":
        out = np.zeros(edges, np.float32)
        (y,) = runner.run(src("row_softmax"), [(indptr, 0), (d["logits"], 0), (out, 1), (u32(nodes, edges), 0)], [2],
                          (g(edges), 1))
        return y
    if kernel == "row_softmax_backward":
        out = np.zeros(edges, np.float32)
        (y,) = runner.run(src("row_softmax_backward"), [(indptr, 0), (d["softmax"], 0), (d["edge_grad"], 0), (out, 1),
                                                        (u32(nodes, edges), 0)], [3], (g(edges), 1))
        return y
    raise ValueError(kernel)


def worker(which, reps, kernels):
    """One process: every chosen kernel and size, `reps` calls each after a
    warm-up."""
    t0 = time.perf_counter()
    if which == "wgpu":
        runner = WgpuRunner()
        call = lambda k, d: run_wgpu(runner, k, d)  # noqa: E731
    else:
        import ostrel._native as n
        n.accelerator_capabilities_value()  # a listing creates the device
        call = lambda k, d: run_ostrel(k, d, which)  # noqa: E731
    result = {"device_ms": (time.perf_counter() - t0) * 1e3, "cases": {}}
    for kernel, sizes in SIZES.items():
        if kernel not in kernels:
            continue
        for label, size in sizes.items():
            d = make_inputs(kernel, size)
            out = call(kernel, d)  # warm-up (compiles the pipeline once in ostrel)
            times = []
            for _ in range(reps):
                t = time.perf_counter()
                call(kernel, d)
                times.append(time.perf_counter() - t)
            digest = hashlib.sha256(as_f32(out).tobytes()).hexdigest()[:16]
            result["cases"][f"{kernel}/{label}"] = {"ms": float(np.median(times)) * 1e3, "bits": digest}
    print(json.dumps(result))


def wgpu_library():
    import importlib.util
    spec = importlib.util.find_spec("wgpu")
    return os.path.join(os.path.dirname(spec.origin), "resources", "libwgpu_native-release.so")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cores", default="all", choices=["1", "all"])
    ap.add_argument("--kernels", default=",".join(SIZES), help="comma-separated subset of: " + ", ".join(SIZES))
    args = ap.parse_args()
    kernels = args.kernels.split(",")
    if args.worker:
        worker(args.worker, args.reps, kernels)
        return
    prefix = ["taskset", "-c", "0"] if args.cores == "1" else []
    env = dict(os.environ)
    if args.cores == "1":
        env["LP_NUM_THREADS"] = "0"  # llvmpipe rasterises on the calling thread
    env["OSTREL_WEBGPU_LIBRARY"] = wgpu_library()  # for the C++ driver
    native = ROOT / "build" / "bench" / "bench_webgpu_kernels"
    best, native_best = {}, {}
    for _ in range(args.rounds):
        for which in ("webgpu", "wgpu", "cpu"):
            out = subprocess.run(prefix + [sys.executable, __file__, "--worker", which, "--reps", str(args.reps),
                                           "--kernels", args.kernels],
                                 env=env, capture_output=True, text=True, check=True)
            r = json.loads(out.stdout.strip().splitlines()[-1])
            b = best.setdefault(which, {"device_ms": r["device_ms"], "cases": {}})
            b["device_ms"] = min(b["device_ms"], r["device_ms"])
            for case, v in r["cases"].items():
                old = b["cases"].get(case)
                if old is None or v["ms"] < old["ms"]:
                    b["cases"][case] = v
        for which in ("webgpu", "cpu"):
            out = subprocess.run(prefix + [str(native), which, str(args.reps)], env=env, capture_output=True,
                                 text=True, check=True)
            r = json.loads(out.stdout.strip().splitlines()[-1])
            nb = native_best.setdefault(which, {})
            for case, ms in r.items():
                nb[case] = min(nb.get(case, ms), ms)
    print(f"cores={args.cores}  device creation: ostrel {best['webgpu']['device_ms']:.1f} ms, "
          f"wgpu {best['wgpu']['device_ms']:.1f} ms")
    print(f"{'case':30s} {'py ms':>9s} {'c++ ms':>9s} {'wgpu ms':>9s} {'py/wgpu':>8s} {'c++/wgpu':>8s} "
          f"{'cpu py':>9s} {'cpu c++':>9s} same bits")
    for case, v in best["webgpu"]["cases"].items():
        w, c = best["wgpu"]["cases"][case], best["cpu"]["cases"][case]
        nw, nc = native_best["webgpu"][case], native_best["cpu"][case]
        print(f"{case:30s} {v['ms']:9.2f} {nw:9.2f} {w['ms']:9.2f} {v['ms'] / w['ms']:8.2f} {nw / w['ms']:8.2f} "
              f"{c['ms']:9.2f} {nc:9.2f} {'yes' if v['bits'] == w['bits'] else 'NO'}")


if __name__ == "__main__":
    main()
