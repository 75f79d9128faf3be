"""Cross-checks of the graph forecasters' closed-form engines against NumPy and
SciPy, through bench_graph_st_driver (make build or make bench-build):

  1. row normalisation, the normalised reverse graph and sparse products
     against scipy.sparse, to 1e-15 (relative to the magnitude of the terms),
     on random graphs with repeated edges, self loops, negative weights and
     empty rows;
  2. hop distances against scipy.sparse.csgraph.shortest_path(unweighted=True),
     exactly;
  3. the ridge solver against numpy.linalg.solve on SPD systems, to 1e-10
     relative;
  4. DCRNN against the NumPy reference (bench/dcrnn_reference.py: uint64 LCG,
     scipy.sparse diffusion, teacher-forced replay, readouts by
     numpy.linalg.lstsq of the ridge-augmented system) on seeded 12-node
     panels: drawn matrices exactly, readouts and forecasts to 1e-9 relative.

    python3 bench/graph_closed_form_check.py
"""

import sys

import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import shortest_path

import dcrnn_reference as ref
import graph_st_io as io
import graph_st_panel as panel

worst = {}


def note(name, dev, tol):
    worst[name] = max(worst.get(name, 0.0), dev)
    if not dev <= tol:
        raise SystemExit(f"{name}: deviation {dev:.3e} above {tol:.0e}")


def random_graph(rng, n, degree):
    indptr, indices, data = [0], [], []
    for i in range(n):
        k = int(rng.integers(0, 2 * degree + 1))  # some rows empty
        cols = rng.integers(0, n, size=k)         # repeats and self loops allowed
        for c in cols:
            indices.append(int(c))
            data.append(float(rng.normal()) if rng.random() < 0.8 else 0.0)
        indptr.append(len(indices))
    return np.array(indptr), np.array(indices, dtype=np.int64), np.array(data)


def check_csr(rng):
    for case in range(20):
        n = int(rng.integers(1, 60))
        indptr, indices, data = random_graph(rng, n, 3)
        x = rng.normal(size=n)
        (norm, rptr, ridx, rdata, y, yr, hops), _ = io.run(
            "csr", io.csr_payload(n, indptr, indices, data, x), kinds="fuuffff")
        a = sp.csr_matrix((data, indices, indptr), shape=(n, n))
        want = ref.row_normalize(a)
        # Row normalisation keeps the structure: compare entry by entry.
        sums = np.add.reduceat(np.abs(data), indptr[:-1]) if len(data) else np.zeros(0)
        rows = np.repeat(np.arange(n), np.diff(indptr))
        expect = np.where(sums[rows] > 0, data / np.where(sums[rows] > 0, sums[rows], 1), data) if len(data) else data
        note("row normalisation", float(np.max(np.abs(norm - expect), initial=0.0)), 1e-15)
        an = sp.csr_matrix((norm, indices, indptr), shape=(n, n))
        rev = sp.csr_matrix((rdata, ridx.astype(np.int64), rptr.astype(np.int64)), shape=(n, n))
        # The transpose normalised over its individual entries (repeated
        # edges are not merged before the absolute sums).
        tsum = np.bincount(indices, weights=np.abs(norm), minlength=n)
        tscale = np.where(tsum[indices] > 0, tsum[indices], 1.0)
        want_rev = sp.csr_matrix((norm / tscale, (indices, rows)), shape=(n, n))
        note("reverse graph", float(np.max(np.abs((rev - want_rev).toarray()), initial=0.0)), 1e-15)
        # Sources ascending within every transposed row.
        for i in range(n):
            seg = ridx[rptr[i]:rptr[i + 1]]
            assert np.all(np.diff(seg.astype(np.int64)) >= 0), "transposed row out of source order"
        scale = abs(an) @ np.abs(x) + 1.0
        note("matvec", float(np.max(np.abs(y - an @ x) / scale)), 1e-15)
        scale_r = abs(rev) @ np.abs(x) + 1.0
        note("reverse matvec", float(np.max(np.abs(yr - want_rev @ x) / scale_r)), 1e-15)
        sp_hops = shortest_path(sp.csr_matrix((np.ones(len(indices)), indices, indptr), shape=(n, n)),
                                unweighted=True, directed=True)
        got = hops.reshape(n, n)
        want_h = np.where(np.isinf(sp_hops), -1.0, sp_hops)
        assert np.array_equal(got, want_h), f"hop distances differ on case {case}"
        worst["hop distances (exact)"] = 0.0


def check_solver(rng):
    for m in (1, 2, 5, 14, 30, 60):
        for _ in range(5):
            b_ = rng.normal(size=(m, m))
            a = b_ @ b_.T + 1e-3 * np.eye(m)
            rhs = rng.normal(size=m)
            (x,), _ = io.run("solve", io.solve_payload(a, rhs))
            want = np.linalg.solve(a, rhs)
            note("solver vs numpy.linalg.solve", float(np.max(np.abs(x - want)) / np.max(np.abs(want))), 1e-10)


def check_dcrnn():
    cases = [
        (12, 300, 4, 6, dict(io.DEFAULT_CONFIG)),
        (12, 200, 3, 5, dict(io.DEFAULT_CONFIG, diffusion_steps=3, hidden_size=5, epochs=7,
                             teacher_forcing_start=0.9, teacher_forcing_end=0.1, ridge=1e-3)),
        (12, 120, 1, 3, dict(io.DEFAULT_CONFIG, hidden_size=12, epochs=1)),
    ]
    for seed, (n, t, h, steps, config) in enumerate(cases):
        indptr, indices, data, x = panel.diffusion_panel(n, t, 3, seed=seed + 3)
        model = ref.Dcrnn(readouts="lstsq", **config).fit(indptr, indices, data, x, h)
        forecast = model.predict(steps)
        (ms, enc, rec, w, fc), _ = io.run("dcrnn", io.dcrnn_payload(indptr, indices, data, x, h, steps, config),
                                          extra=(1, 0))
        assert np.array_equal(enc, model.enc.ravel()) and np.array_equal(rec, model.rec.ravel()), "draws differ"
        note("dcrnn mean/scale", float(np.max(np.abs(ms - [model.mean, model.scale]) / np.abs(ms))), 1e-12)
        want_w = np.array(model.weights).ravel()
        note("dcrnn readouts", float(np.max(np.abs(w - want_w) / np.maximum(np.abs(want_w), 1e-3))), 1e-9)
        note("dcrnn forecasts", float(np.max(np.abs(fc - forecast.ravel()) / np.abs(forecast.ravel()))), 1e-9)


def main():
    rng = np.random.default_rng(2024)
    check_csr(rng)
    check_solver(rng)
    check_dcrnn()
    for name, dev in worst.items():
        print(f"{name:32s} worst deviation {dev:.3e}")
    print("all cross-checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
