"""Dense layer and CSR diffusion of ostrel's CPU compute path against NumPy and scipy.sparse.

The Python bindings of the compute functions are not there yet, so the C++
benchmark executable (built by `make bench-build`) runs ostrel on the same
data, which this script writes to a temporary folder. Both sides report the
best of several runs; the script prints the ratio ostrel / peer (below 1 means
ostrel is faster) and the largest difference between the two results.

    make bench-build JOBS=3
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python3 bench/accelerator_bench.py
"""

import argparse
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp

ROOT = pathlib.Path(__file__).resolve().parent.parent


def best_ms(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, (time.perf_counter() - start) * 1000.0)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=str(ROOT / "build-bench" / "bench" / "bench_accelerator_bench"))
    parser.add_argument("--repeats", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rows", type=int, default=4096)
    parser.add_argument("--inputs", type=int, default=512)
    parser.add_argument("--outputs", type=int, default=512)
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--channels", type=int, default=8)
    args = parser.parse_args()

    rng = np.random.default_rng(20261213)
    x = rng.standard_normal((args.rows, args.inputs), dtype=np.float32)
    w = rng.standard_normal((args.inputs, args.outputs), dtype=np.float32)
    b = rng.standard_normal(args.outputs, dtype=np.float32)

    # Random graph with exactly `edges` edges, rows sorted, column order kept
    # as drawn (CSR built directly, no duplicate summing).
    rows = np.sort(rng.integers(0, args.nodes, args.edges))
    cols = rng.integers(0, args.nodes, args.edges).astype(np.uint32)
    weights = rng.random(args.edges, dtype=np.float32)
    indptr = np.zeros(args.nodes + 1, dtype=np.uint32)
    np.cumsum(np.bincount(rows, minlength=args.nodes), out=indptr[1:])
    values = rng.standard_normal((args.nodes, args.channels), dtype=np.float32)
    graph = sp.csr_matrix((weights, cols.astype(np.int32), indptr.astype(np.int32)), shape=(args.nodes, args.nodes))

    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        np.array([args.rows, args.inputs, args.outputs], dtype=np.uint64).tofile(d / "dense_shape.u64")
        x.tofile(d / "dense_x.f32")
        w.tofile(d / "dense_w.f32")
        b.tofile(d / "dense_b.f32")
        np.array([args.nodes, args.channels], dtype=np.uint64).tofile(d / "csr_shape.u64")
        indptr.tofile(d / "csr_indptr.u32")
        cols.tofile(d / "csr_indices.u32")
        weights.tofile(d / "csr_weights.f32")
        values.tofile(d / "csr_values.f32")

        # Rounds alternate between ostrel and the peers so that a burst of
        # load on a shared machine hits both sides alike; best of all runs.
        ours_dense = ours_diffusion = numpy_dense = scipy_diffusion = float("inf")
        for _ in range(args.rounds):
            run = subprocess.run([args.exe, str(d), str(args.repeats)], capture_output=True, text=True)
            if run.returncode != 0:
                sys.exit(f"benchmark executable failed: {run.stderr.strip()}")
            times = dict(line.split("=") for line in run.stdout.split())
            ours_dense = min(ours_dense, float(times["dense_ms"]))
            ours_diffusion = min(ours_diffusion, float(times["diffusion_ms"]))
            numpy_dense = min(numpy_dense, best_ms(lambda: x @ w + b, args.repeats))
            scipy_diffusion = min(scipy_diffusion, best_ms(lambda: graph @ values, args.repeats))
        ours_y = np.fromfile(d / "dense_y.f32", dtype=np.float32).reshape(args.rows, args.outputs)
        ours_out = np.fromfile(d / "csr_out.f32", dtype=np.float32).reshape(args.nodes, args.channels)

    ref_y = x @ w + b
    ref_out = graph @ values

    print(f"dense {args.rows}x{args.inputs} -> {args.outputs}: ostrel {ours_dense:.3f} ms, "
          f"numpy float32 matmul+bias {numpy_dense:.3f} ms, ratio {ours_dense / numpy_dense:.2f}, "
          f"max |diff| {np.abs(ours_y - ref_y).max():.2e}")
    print(f"csr diffusion {args.nodes} nodes, {args.edges} edges, {args.channels} channels: "
          f"ostrel {ours_diffusion:.3f} ms, scipy.sparse {scipy_diffusion:.3f} ms, "
          f"ratio {ours_diffusion / scipy_diffusion:.2f}, max |diff| {np.abs(ours_out - ref_out).max():.2e}")


if __name__ == "__main__":
    main()
