"""Data and references shared by bench/standalone_check.py and
bench/standalone_bench.py: the driver call, feature-row tasks, the NumPy
and scipy.sparse transcriptions of pair scores and directional features."""

import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

HGBR_ARGS = dict(max_iter=80, learning_rate=0.07, max_depth=4, min_samples_leaf=2, max_bins=255,
                 early_stopping=False)


def write(d, name, array, dtype):
    (Path(d) / name).write_bytes(np.ascontiguousarray(array, dtype=dtype).tobytes())


def read(d, name, dtype):
    return np.frombuffer((Path(d) / name).read_bytes(), dtype=dtype)


def run_driver(build, mode, d, threads, cores=None):
    """Runs one driver mode on the files in d; returns its printed timings."""
    cmd = [str(Path(build) / "bench" / "bench_standalone_driver"), mode, str(d), str(threads)]
    if cores is not None:
        cmd = ["taskset", "-c", cores] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return [float(x) for x in out.split()]


def row_task(n, width, dense_width, rows, pair, seed):
    """Embeddings with block structure, row nodes (and targets), dense side
    columns and a nonlinear target of them, split 80/20."""
    rng = np.random.default_rng(seed)
    block = rng.integers(0, 4, n)
    centres = rng.normal(size=(4, width))
    emb = (centres[block] + 0.5 * rng.normal(size=(n, width))).astype(np.float32)
    nodes = rng.integers(0, n, rows).astype(np.uint64)
    targets = rng.integers(0, n, rows).astype(np.uint64)
    dense = rng.normal(size=(rows, dense_width))
    e = emb.astype(np.float64)
    if pair:
        y = (e[nodes] * e[targets]).sum(1) / width + np.tanh(e[nodes, 0] - e[targets, 1])
    else:
        y = np.sin(e[nodes, 0]) + e[nodes, 1] * e[nodes, 2] + (block[nodes] == 2)
    if dense_width:
        y = y + dense[:, 0] - 0.5 * np.abs(dense[:, -1])
    y = y + 0.1 * rng.normal(size=rows)
    cut = rows * 4 // 5
    return dict(emb=emb, nodes=nodes, targets=targets, dense=dense, y=y, cut=cut, pair=pair)


def write_row_task(d, t):
    n, width = t["emb"].shape
    dense_width = t["dense"].shape[1]
    rows, cut = len(t["y"]), t["cut"]
    (Path(d) / "meta.txt").write_text(f"{n} {width} {dense_width} {cut} {rows - cut} {int(t['pair'])}")
    write(d, "emb.f32", t["emb"], "<f4")
    write(d, "train_nodes.u64", t["nodes"][:cut], "<u8")
    write(d, "test_nodes.u64", t["nodes"][cut:], "<u8")
    write(d, "train_targets.u64", t["targets"][:cut], "<u8")
    write(d, "test_targets.u64", t["targets"][cut:], "<u8")
    write(d, "train_dense.f64", t["dense"][:cut], "<f8")
    write(d, "test_dense.f64", t["dense"][cut:], "<f8")
    write(d, "y.f64", t["y"][:cut], "<f8")


def numpy_rows(t, part):
    """The documented row layout: dense, E[n] (node mode), or dense, E[n],
    E[t], |E[n] - E[t]|, E[n] * E[t] with the last two in float32."""
    sl = slice(0, t["cut"]) if part == "train" else slice(t["cut"], None)
    a = t["emb"][t["nodes"][sl].astype(np.int64)]
    cols = [t["dense"][sl]]
    if t["pair"]:
        b = t["emb"][t["targets"][sl].astype(np.int64)]
        cols += [a, b, np.abs(a - b), a * b]
    else:
        cols.append(a)
    return np.concatenate([c.astype(np.float64) for c in cols], axis=1)


def sigmoid_dot(emb, pairs):
    e = emb.astype(np.float64)
    dot = np.einsum("ij,ij->i", e[pairs[:, 0]], e[pairs[:, 1]])
    return 1.0 / (np.exp(-dot) + 1.0)


def directional_reference(n, edges, emb, weights, times):
    """The 23 directional features per node: strengths and time masses by
    bincount, neighbour means as row-normalised scipy.sparse products,
    cosines in NumPy (float64 throughout)."""
    import scipy.sparse as sp

    src, dst = edges[:, 0].astype(np.int64), edges[:, 1].astype(np.int64)
    w, t = weights.astype(np.float64), times.astype(np.float64)
    x = emb.astype(np.float64)

    def mean_rows(rows, cols):
        m = sp.csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n))
        deg = np.asarray(m.sum(1)).ravel()
        return sp.diags(np.where(deg > 0, 1.0 / np.maximum(deg, 1), 0.0)) @ m @ x

    y, z = mean_rows(src, dst), mean_rows(dst, src)
    a, b = np.bincount(src, w, n), np.bincount(dst, w, n)
    c, d = np.bincount(src, w * t, n), np.bincount(dst, w * t, n)

    def cos(p, q):
        np_, nq = np.linalg.norm(p, axis=1), np.linalg.norm(q, axis=1)
        ok = (np_ > 0) & (nq > 0)
        return np.where(ok, (p * q).sum(1) / np.where(ok, np_ * nq, 1), 0.0)

    s1, s2 = cos(x, y), cos(x, z)
    both = (a != 0) & (b != 0)
    drift = np.where(both, c / np.where(a != 0, a, 1) - d / np.where(b != 0, b, 1), 0.0)
    tot = a + b
    nz = tot != 0
    safe = np.where(nz, tot, 1)
    ratio = np.where(nz, (a - b) / safe, 0.0)
    asym = np.where(nz, np.abs(a - b) / safe, 0.0)
    sa, sb = np.where(nz, a / safe, 0.0), np.where(nz, b / safe, 0.0)
    cols = [s1, s2, s1 - s2, a, b, ratio, drift, sa, sb, a, b, asym, a, b, s1, s2, a, b, a, b, drift, sa, ratio]
    return np.stack(cols, 1)


def directional_task(n, m, width, seed):
    rng = np.random.default_rng(seed)
    edges = np.stack([rng.integers(0, n, m), rng.integers(0, n, m)], 1).astype(np.uint64)
    emb = rng.normal(size=(n, width)).astype(np.float32)
    weights = rng.uniform(0.5, 2.0, m).astype(np.float32)
    times = rng.uniform(0.0, 10.0, m).astype(np.float32)
    return edges, emb, weights, times


def write_directional(d, n, edges, emb, weights, times):
    (Path(d) / "meta.txt").write_text(f"{n} {emb.shape[1]}")
    write(d, "emb.f32", emb, "<f4")
    write(d, "edges.u64", edges, "<u8")
    write(d, "weights.f32", weights, "<f4")
    write(d, "times.f32", times, "<f4")


def auc(scores_pos, scores_neg):
    """Mann-Whitney AUC with ties at half credit."""
    from scipy.stats import rankdata

    ranks = rankdata(np.concatenate([scores_pos, scores_neg]))
    p, q = len(scores_pos), len(scores_neg)
    return (ranks[:p].sum() - p * (p + 1) / 2) / (p * q)


def tempdir():
    return tempfile.TemporaryDirectory()
