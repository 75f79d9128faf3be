"""Node2vec fit and embedding-table load times against the peers a user
would otherwise pick.

- fit at the defaults (dim 16, 8 walks of 16 per node, window 5, 3 epochs,
  5 negatives) on an SBM, against PecanPy's SparseOTF walks plus gensim
  Word2Vec at matching settings (its total, numba compilation included);
- loading and validating a 200k x 32 table against json.loads + hashlib over
  the checksum stream.
Each library runs in its own process, rounds interleaved, minimum of the
rounds, on 1 core and on all cores (our trainer is sequential by design: only
the walks use the other cores).

Usage: bench/.venv/bin/python bench/node2vec_bench.py [nodes] [edges] [rounds] [build dir] [cores,...]
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from node2vec_common import ROOT, both_ways, sbm  # noqa: E402

NODES = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
EDGES = int(sys.argv[2]) if len(sys.argv) > 2 else 2_000_000
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
BUILD = Path(sys.argv[4]) if len(sys.argv) > 4 else ROOT / "build"
DRIVER = BUILD / "bench" / "bench_node2vec_driver"
PY = sys.executable
CORES = [int(c) for c in sys.argv[5].split(",")] if len(sys.argv) > 5 else None

PEER_FIT = r"""
import sys, time
import numpy as np
# PecanPy's typing dependency (nptyping) still names aliases NumPy 2 removed.
for old, new in (("bool8", "bool_"), ("object0", "object_"), ("int0", "intp"), ("uint0", "uintp"),
                 ("void0", "void"), ("bytes0", "bytes_"), ("str0", "str_"), ("float_", "float64"),
                 ("complex_", "complex128"), ("longfloat", "longdouble"), ("singlecomplex", "complex64"),
                 ("cfloat", "complex128"), ("longcomplex", "clongdouble"), ("clongfloat", "clongdouble"),
                 ("string_", "bytes_"), ("unicode_", "str_")):
    if not hasattr(np, old):
        setattr(np, old, getattr(np, new))
from pecanpy import pecanpy as pp
from gensim.models import Word2Vec
path, threads = sys.argv[1], int(sys.argv[2])
t0 = time.perf_counter()
g = pp.SparseOTF(p=1, q=1, workers=threads, verbose=False)
g.read_edg(path, weighted=False, directed=True)
walks = g.simulate_walks(num_walks=8, walk_length=16)
Word2Vec(walks, sg=1, negative=5, window=5, shrink_windows=False, sample=0, min_count=1, alpha=0.025,
         min_alpha=1e-4, epochs=3, vector_size=16, workers=threads)
print(time.perf_counter() - t0)
"""

PEER_LOAD = r"""
import sys, time, json, struct, hashlib
t0 = time.perf_counter()
doc = json.loads(open(sys.argv[1]).read())
md = doc["metadata"]
parts = [md["artifact_type"].encode(), struct.pack("<I", md["artifact_version"]), b"\0",
         struct.pack("<QQ", md["dim"], md["row_count"]), b"\x02", bytes([md["fallback"]["params"]["parent_resolution"]])]
for row in sorted(doc["rows"], key=lambda r: r["id"]):
    parts.append(struct.pack("<Q", row["id"]))
    parts.append(struct.pack(f"<{len(row['values'])}f", *row["values"]))
assert hashlib.sha256(b"".join(parts)).hexdigest() == md["checksum"]
print(time.perf_counter() - t0)
"""


def timed(cmd, cores):
    env = dict(os.environ, OMP_NUM_THREADS=str(cores), NUMBA_NUM_THREADS=str(cores))
    # One core: the last one (other benchmarks on a shared machine crowd CPU 0).
    last = (os.cpu_count() or 1) - 1
    taskset = ["taskset", "-c", str(last) if cores == 1 else f"0-{cores - 1}"]
    out = subprocess.run(taskset + cmd, check=True, capture_output=True, text=True, env=env).stdout
    return float(out.split()[0])


def main():
    all_cores = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        und, _ = sbm(NODES, 4, 0.9, 0.0, seed=1, edges_per_node=EDGES // NODES)
        edges = both_ways(und)
        (d / "e.bin").write_bytes(edges.astype("<u8").tobytes())
        with open(d / "e.tsv", "w") as f:
            np.savetxt(f, edges, fmt="%d", delimiter="\t")
        subprocess.run([str(DRIVER), "export", "200000", "32", str(d / "t.json")], check=True, capture_output=True)
        print(f"graph: {NODES} nodes, {len(edges)} directed edges; table 200000 x 32")
        for cores in CORES or (1, all_cores):
            fit = {"ostrel": [], "pecanpy+gensim": []}
            load = {"ostrel": [], "json+hashlib": []}
            for _ in range(ROUNDS):
                fit["ostrel"].append(timed([str(DRIVER), "fit", str(d / "e.bin"), str(NODES), str(cores),
                                            str(d / "emb.f32")], cores))
                fit["pecanpy+gensim"].append(timed([PY, "-c", PEER_FIT, str(d / "e.tsv"), str(cores)], cores))
                load["ostrel"].append(timed([str(DRIVER), "load", str(d / "t.json"), str(cores)], cores))
                load["json+hashlib"].append(timed([PY, "-c", PEER_LOAD, str(d / "t.json")], cores))
            for name, res in (("fit", fit), ("table load", load)):
                (a, ta), (b, tb) = [(k, min(v)) for k, v in res.items()]
                print(f"{cores:2d} core(s) {name:10s}: {a} {ta:.3f}s, {b} {tb:.3f}s, ratio {ta / tb:.3f} "
                      f"(load {os.getloadavg()[0]:.1f})", flush=True)


main()
