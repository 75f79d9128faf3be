"""Conversion costs of the graph encoder classes against NumPy.

- GraphSageEncoder.encode of 100,000 x 64 float32 rows (output 16) from a
  NumPy array, split into: the input conversion (the same call on an encoder
  of input width 65, which converts every row and is then refused by the
  width check), the engine's encode alone (bench_standalone_bindings_driver encode on
  the same artifact and rows) and the result conversion (the rest). Goals:
  input within 2x of arr.astype(np.float32), result within 1.5x of
  ndarray.tolist() of a [100,000][16] array.
- NeuralEmbeddingFeatures.transform of 10^6 uint64 ids (10^5 distinct, all
  known) against NumPy: searchsorted of the ids in the table's sorted ids,
  row indexing and tolist() (goal within 1.5x).

Every measurement runs in its own process, rounds interleaved, minimum of
the rounds, on 1 core and on all cores.

Usage: python3 bench/graph_encoder_bindings_bench.py [build dir] [rounds]
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
DRIVER = BUILD / "bench" / "bench_standalone_bindings_driver"
ENV = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
sys.path.insert(0, str(BUILD / "python"))
ALL = os.cpu_count() or 1
ROWS, WIDTH, REPS = 100_000, 64, 5

CHILD = r"""
import sys, time, json
import numpy as np
from ostrel import _native as n
what, d, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
def best(f):
    b = 1e300
    for _ in range(reps):
        t0 = time.perf_counter(); f(); b = min(b, time.perf_counter() - t0)
    return b * 1e6
if what in ("encode", "input"):
    x = np.fromfile(d + "/features.f32", dtype=np.float32).reshape(-1, 64)
    e = n.GraphSageEncoder.load_artifact_json(d + ("/encoder.json" if what == "encode" else "/encoder65.json"))
    def call():
        try:
            e.encode(x)
        except ValueError:
            pass
    print(f"{best(call):.1f}")
elif what == "astype":
    x = np.fromfile(d + "/features.f32", dtype=np.float32).reshape(-1, 64)
    print(f"{best(lambda: x.astype(np.float32)):.1f}")  # a copy of the same float32 rows
elif what == "tolist":
    y = np.random.default_rng(0).random((100_000, 16), dtype=np.float32)
    print(f"{best(lambda: y.tolist()):.1f}")
elif what == "transform":
    f = n.NeuralEmbeddingFeatures.from_artifact(d + "/table.json")
    ids = np.load(d + "/query.npy")
    print(f"{best(lambda: f.transform(ids)):.1f}")
elif what == "numpy_lookup":
    doc = json.load(open(d + "/table.json"))
    keys = np.array([r["id"] for r in doc["rows"]], dtype=np.uint64)
    vals = np.array([r["values"] for r in doc["rows"]], dtype=np.float32)
    order = np.argsort(keys); keys, vals = keys[order], vals[order]
    ids = np.load(d + "/query.npy")
    print(f"{best(lambda: vals[np.searchsorted(keys, ids)].tolist()):.1f}")
"""


def run(args, cores):
    pin = ["taskset", "-c", "0" if cores == 1 else f"0-{ALL - 1}"]
    out = subprocess.run(pin + [str(a) for a in args], env=ENV, capture_output=True, text=True, check=False,
                         timeout=600)
    if out.returncode != 0:
        raise RuntimeError(out.stderr[-2000:])
    return float(out.stdout.strip())


def main():
    from ostrel import _native as n

    print(f"load average {os.getloadavg()}, {ALL} cores, {ROUNDS} rounds")
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as d:
        x = rng.random((ROWS, WIDTH), dtype=np.float32)
        x.tofile(f"{d}/features.f32")
        n.GraphSageEncoder(WIDTH, hidden_dims=[32, 16], backend="cpu").save_artifact_json(f"{d}/encoder.json")
        n.GraphSageEncoder(WIDTH + 1, hidden_dims=[32, 16], backend="cpu").save_artifact_json(f"{d}/encoder65.json")
        distinct = rng.choice(2**40, 100_000, replace=False).astype(np.uint64)
        f = n.NeuralEmbeddingFeatures(16, random_state=1)
        f.fit(distinct, rng.random(distinct.size))
        f.export(f"{d}/table.json")
        np.save(f"{d}/query.npy", distinct[rng.integers(0, distinct.size, 1_000_000)])

        py = [sys.executable, "-c", CHILD]
        jobs = {
            "encode": py + ["encode", d, REPS],
            "input": py + ["input", d, REPS],
            "engine": [DRIVER, "encode", f"{d}/encoder.json", f"{d}/features.f32", ROWS, WIDTH, REPS],
            "astype": py + ["astype", d, REPS],
            "tolist": py + ["tolist", d, REPS],
            "transform": py + ["transform", d, REPS],
            "numpy_lookup": py + ["numpy_lookup", d, REPS],
        }
        res = {}
        for cores in (1, ALL):
            for _ in range(ROUNDS):
                for name, cmd in jobs.items():
                    v = run(cmd, cores)
                    res[(name, cores)] = min(res.get((name, cores), 1e300), v)
        for cores in (1, ALL):
            g = {k: res[(k, cores)] for k in jobs}
            result = g["encode"] - g["engine"] - g["input"]
            print(f"\n-- {cores} core(s), microseconds")
            print(f"encode total {g['encode']:.0f}: engine {g['engine']:.0f}, input conversion {g['input']:.0f}, "
                  f"result conversion {result:.0f}")
            print(f"input / astype(float32) {g['input'] / g['astype']:.2f} (astype {g['astype']:.0f})")
            print(f"result / tolist() {result / g['tolist']:.2f} (tolist {g['tolist']:.0f})")
            print(f"transform 1e6 ids {g['transform']:.0f} vs searchsorted+tolist {g['numpy_lookup']:.0f}: "
                  f"ratio {g['transform'] / g['numpy_lookup']:.2f}")
    print(f"\nload average {os.getloadavg()}")


if __name__ == "__main__":
    main()
