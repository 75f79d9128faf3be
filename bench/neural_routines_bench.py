"""Speed of the neural routines against their vectorised NumPy counterparts,
through bench_neural_routines_driver:

  trainer  fit_embedding_table on 10^6 samples of 10^5 ids, dim 16, against
           the vectorised NumPy transcription (neural_routines_reference.py);
           goal: faster on 1 core.
  walks    node2vec walks on 100k nodes and 1M directed edges (an SBM written
           both ways), 10 walks per node of length 40, p = q = 1, against a
           vectorised NumPy walker (all walks advance together; the next node
           by searchsorted on the cumulative edge weights); goal: within 2x on
           1 core, faster on all cores.

Each library in its own process, rounds interleaved, minimum of 3, on 1 core
(the last CPU) and on all cores.

  panel    series_row_counts, last_series_rows and series_lagged_covariates
           (window 5) over a frame of 10k series x 200 rows, grouped by
           series (as the frame constructor sorts it) and with the series
           interleaved, against pandas groupby size, tail(1) and tail(5) on
           the same rows (both timed after their frame is built); goal:
           faster on 1 core.

    make bench && bench/.venv/bin/python bench/neural_routines_bench.py [trainer|walks|panel]..
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from node2vec_common import ROOT, both_ways, sbm  # noqa: E402

DRIVER = ROOT / "build" / "bench" / "bench_neural_routines_driver"
ROUNDS = 3


def pinned(cmd, threads):
    # One core: the last one (other benchmarks on a shared machine crowd CPU 0).
    return ["taskset", "-c", str((os.cpu_count() or 1) - 1), *cmd] if threads == 1 else cmd


def peer(args, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
               MKL_NUM_THREADS=str(threads))
    out = subprocess.run(pinned([sys.executable, __file__, "--peer", *args], threads), check=True,
                         capture_output=True, text=True, env=env).stdout
    return float(out.strip().split()[-1])


def ours(args, threads):
    out = subprocess.run(pinned([str(DRIVER), *args], threads), check=True, capture_output=True, text=True).stdout
    return float(out.strip().split()[0])


def peer_trainer(ids_path, targets_path):
    from neural_routines_reference import fit_embedding_table

    ids = np.fromfile(ids_path, dtype="<u8")
    targets = np.fromfile(targets_path, dtype="<f4")
    t0 = time.perf_counter()
    fit_embedding_table(ids, targets, 16, 1.0, 7)
    return time.perf_counter() - t0


def peer_walks(edges_path, n, walks_per_node, length):
    e = np.fromfile(edges_path, dtype="<u8").reshape(-1, 2).astype(np.int64)
    t0 = time.perf_counter()
    order = np.argsort(e[:, 0], kind="stable")
    src, dst = e[order, 0], e[order, 1]
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.add.at(indptr, src + 1, 1)
    indptr = np.cumsum(indptr)
    cum = np.cumsum(np.ones(len(dst)))  # weight 1 each
    before = np.concatenate([[0.0], cum])[indptr[:-1]]  # cumulative weight before each node's edges
    total = np.concatenate([[0.0], cum])[indptr[1:]] - before
    rng = np.random.default_rng(1)
    cur = np.tile(np.arange(n), walks_per_node)
    out = np.empty((length, cur.size), dtype=np.int64)
    out[0] = cur
    alive = np.ones(cur.size, dtype=bool)
    for step in range(1, length):
        alive &= total[cur] > 0
        u = before[cur] + rng.random(cur.size) * total[cur]
        pos = np.minimum(np.searchsorted(cum, u, side="right"), len(dst) - 1)
        cur = np.where(alive, dst[pos], cur)
        out[step] = cur
    return time.perf_counter() - t0


def peer_panel(sid_path, t_path, y_path, x_path):
    import pandas as pd

    sid = np.fromfile(sid_path, dtype="<u4")
    df = pd.DataFrame({"sid": [f"s{k:05d}" for k in sid], "t": np.fromfile(t_path, dtype="<i8"),
                       "y": np.fromfile(y_path, dtype="<f8"), "x": np.fromfile(x_path, dtype="<f8")})
    t0 = time.perf_counter()
    groups = df.groupby("sid", sort=False)
    groups.size()
    groups.tail(1)
    groups.tail(5)
    return time.perf_counter() - t0


def bench(name, our_args, peer_args):
    for label, threads in (("1 core", 1), (f"{os.cpu_count()} cores", os.cpu_count())):
        best_o = best_p = np.inf
        for _ in range(ROUNDS):
            best_o = min(best_o, ours([a.replace("THREADS", str(threads)) for a in our_args], threads))
            best_p = min(best_p, peer(peer_args, threads))
        print(f"  {name} {label}: ostrel {best_o:.3f}s NumPy {best_p:.3f}s ratio {best_o / best_p:.3f}", flush=True)


def main(which):
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        if "trainer" in which:
            rng = np.random.default_rng(2)
            ids = rng.integers(0, 100_000, 1_000_000).astype(np.uint64) * np.uint64(0x9E3779B97F4A7C15)
            targets = (rng.normal(size=ids.size) + (ids % np.uint64(7)).astype(np.float64)).astype(np.float32)
            ids.astype("<u8").tofile(d / "ids")
            targets.astype("<f4").tofile(d / "targets")
            print(f"trainer: 10^6 samples, {np.unique(ids).size} ids, dim 16, 24 iterations")
            bench("trainer", ["trainer", str(d / "ids"), str(d / "targets"), "16", "1.0", "7", "THREADS", "1",
                              str(d / "out")], ["trainer", str(d / "ids"), str(d / "targets")])
        if "walks" in which:
            n = 100_000
            und, _ = sbm(n, 8, 0.8, 0.0, seed=3, edges_per_node=10)
            edges = both_ways(und)
            edges.astype("<u8").tofile(d / "edges")
            print(f"walks: {n} nodes, {len(edges)} directed edges, 10 walks per node of length 40, p = q = 1")
            bench("walks", ["walks", str(d / "edges"), str(n), "1", "1", "7", "40", str(10 * n), "THREADS", "1",
                            str(d / "walks")], ["walks", str(d / "edges"), str(n), "10", "40"])
        if "panel" in which:
            from neural_routines_check import panel_frame, write_panel

            sid, t, y, x = panel_frame(10_000, 200, 5)
            for layout in ("grouped", "interleaved"):
                if layout == "grouped":  # as the frame constructor leaves it: by series, then time
                    order = np.lexsort((t, sid))
                    paths = write_panel(d, sid[order], t[order], y[order], x[order])
                else:
                    paths = write_panel(d, sid, t, y, x)
                print(f"panel: 10000 series, {len(sid)} {layout} rows, window 5")
                bench("panel", ["panel", *paths, "10000", "5", "7", "THREADS", "1", str(d / "panel_out")],
                      ["panel", *paths])


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--peer":
        kind, rest = sys.argv[2], sys.argv[3:]
        if kind == "trainer":
            print(f"{peer_trainer(*rest):.6f}")
        elif kind == "panel":
            print(f"{peer_panel(*rest):.6f}")
        else:
            print(f"{peer_walks(rest[0], int(rest[1]), int(rest[2]), int(rest[3])):.6f}")
    else:
        main(sys.argv[1:] or ["trainer", "walks", "panel"])
