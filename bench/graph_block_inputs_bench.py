"""Input conversion of the graph encoders and graph frames against NumPy,
for a build before and a build after a change.

- encode input: GraphSageEncoder.encode of a 100,000 x 64 array on an
  encoder of input width 65, which converts every row and is then refused by
  the width check, so the call times the conversion alone. Against
  arr.astype(np.float32) (a float32 copy of the same rows). Goal <= 2x, for
  float32 and float64 arrays.
- from_numpy: GraphTemporalFrame.from_numpy of T=10,000 x N=200 with F=4
  covariates, against copying the same arrays (target.copy(), cov.copy()),
  and the same with both masks and weights. Goal <= 2x.

Every measurement runs in its own process (minimum of REPS calls), rounds
interleaved, minimum over the rounds, on 1 core and on all cores.

Usage: python3 bench/graph_block_inputs_bench.py BEFORE_PYTHONPATH AFTER_PYTHONPATH [rounds]
(BENCH_CORE=k pins the 1-core runs to core k; default 0.)
"""

import os
import subprocess
import sys
import tempfile

import numpy as np

BEFORE, AFTER = sys.argv[1], sys.argv[2]
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
ALL = os.cpu_count() or 1
ROWS, WIDTH, REPS = 100_000, 64, 7
ONE_CORE = os.environ.get("BENCH_CORE", "0")  # the core of the 1-core runs
T, N, F = 10_000, 200, 4

CHILD = r"""
import sys, time
import numpy as np
what, d, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
def best(f):
    b = 1e300
    for _ in range(reps):
        t0 = time.perf_counter(); f(); b = min(b, time.perf_counter() - t0)
    return b * 1e3
def load(name, dtype, shape):
    return np.fromfile(f"{d}/{name}", dtype=dtype).reshape(shape)
if what.startswith("encode"):
    from ostrel import _native as n
    x = load("features.f32", np.float32, (-1, 64))
    if what.endswith("f64"):
        x = x.astype(np.float64)
    e = n.GraphSageEncoder(65, hidden_dims=[16], backend="cpu")
    def call():
        try:
            e.encode(x)
        except ValueError:
            pass
    print(f"{best(call):.3f}")
elif what.startswith("astype"):
    x = load("features.f32", np.float32, (-1, 64))
    if what.endswith("f64"):
        x = x.astype(np.float64)
    print(f"{best(lambda: x.astype(np.float32)):.3f}")
else:
    full = what.endswith("full")
    t, n, f = (int(v) for v in open(f"{d}/shape").read().split())
    target = load("target.f64", np.float64, (t, n))
    cov = load("cov.f64", np.float64, (t, n, f))
    mask = load("mask.b", np.bool_, (t, n))
    imputed = load("imputed.b", np.bool_, (t, n))
    weights = load("weights.f64", np.float64, (t, n))
    extra = dict(target_mask=mask, imputed_mask=imputed, target_weights=weights) if full else {}
    if what.startswith("from_numpy"):
        from ostrel import _native as nat
        ids, ts = [f"n{i}" for i in range(n)], list(range(t))
        indptr, indices, data = list(range(n + 1)), [(i + 1) % n for i in range(n)], [1.0] * n
        print(f"{best(lambda: nat.GraphTemporalFrame.from_numpy(ids, ts, target, indptr, indices, data, 12, 'h', covariates=cov, **extra)):.3f}")
    else:
        arrays = [target, cov] + list(extra.values())
        print(f"{best(lambda: [a.copy() for a in arrays]):.3f}")
"""


def run(args, cores, path):
    pin = ["taskset", "-c", ONE_CORE if cores == 1 else f"0-{ALL - 1}"]
    env = dict(os.environ, PYTHONPATH=path)
    out = subprocess.run(pin + [sys.executable, "-c", CHILD] + [str(a) for a in args], env=env, capture_output=True,
                         text=True, check=False, timeout=900)
    if out.returncode != 0:
        raise RuntimeError(out.stderr[-2000:])
    return float(out.stdout.strip())


def main():
    print(f"load average {os.getloadavg()}, {ALL} cores, {ROUNDS} rounds")
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as d:
        rng.random((ROWS, WIDTH), dtype=np.float32).tofile(f"{d}/features.f32")
        np.cumsum(rng.standard_normal((T, N)), axis=0).tofile(f"{d}/target.f64")
        rng.standard_normal((T, N, F)).tofile(f"{d}/cov.f64")
        (rng.random((T, N)) > 0.1).tofile(f"{d}/mask.b")
        (rng.random((T, N)) > 0.9).tofile(f"{d}/imputed.b")
        rng.random((T, N)).tofile(f"{d}/weights.f64")
        open(f"{d}/shape", "w").write(f"{T} {N} {F}")
        jobs = {}
        for label, path in (("before", BEFORE), ("after", AFTER)):
            for kind in ("f32", "f64"):
                jobs[f"encode_{kind} {label}"] = ([f"encode_{kind}", d, REPS], path)
            for kind in ("cov", "full"):
                jobs[f"from_numpy_{kind} {label}"] = ([f"from_numpy_{kind}", d, REPS], path)
        for kind in ("f32", "f64"):
            jobs[f"astype_{kind}"] = ([f"astype_{kind}", d, REPS], AFTER)
        for kind in ("cov", "full"):
            jobs[f"copy_{kind}"] = ([f"copy_{kind}", d, REPS], AFTER)
        res = {}
        for cores in (1, ALL):
            for _ in range(ROUNDS):
                for name, (args, path) in jobs.items():
                    v = run(args, cores, path)
                    res[(name, cores)] = min(res.get((name, cores), 1e300), v)
        for cores in (1, ALL):
            g = {k: res[(k, cores)] for k in jobs}
            print(f"\n-- {cores} core(s), milliseconds (ratio to the NumPy peer)")
            for kind, peer in (("f32", "astype_f32"), ("f64", "astype_f64")):
                for label in ("before", "after"):
                    v = g[f"encode_{kind} {label}"]
                    print(f"encode input {kind} {label:6}: {v:8.3f}  / astype {g[peer]:8.3f} = {v / g[peer]:.2f}x")
            for kind in ("cov", "full"):
                peer = g[f"copy_{kind}"]
                for label in ("before", "after"):
                    v = g[f"from_numpy_{kind} {label}"]
                    print(f"from_numpy {kind:4} {label:6}: {v:8.3f}  / copy   {peer:8.3f} = {v / peer:.2f}x")
    print(f"\nload average {os.getloadavg()}")


if __name__ == "__main__":
    main()
