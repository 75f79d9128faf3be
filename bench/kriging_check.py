"""Cross-checks of ostrel's Kalman and kriging numerics against peer libraries.

The numerics have no Python binding yet, so the C++ executable
bench_kriging_bench (built by `make bench-build`) runs them on data this
script writes to a temporary folder. Checks, each printed with its worst
deviation:

- local level model against statsmodels UnobservedComponents("llevel",
  use_exact_diffuse=True): filtered and smoothed states and variances, the
  log-likelihood (llf_obs[1:].sum()) and forecast variances, 1e-8;
- local linear trend model on y[1:] with initialize_known([y0, 0],
  T r I T' + diag(q_l, q_t)): the same, 1e-8;
- ordinary kriging against pykrige OrdinaryKriging (vectorized), four
  variogram models, isotropic, targets off the observations: means and
  variances, 1e-8 relative;
- empirical variogram against scipy pdist + numpy.histogram: counts exact,
  means 1e-12;
- variogram fit against a brute-force NumPy grid: the same winner;
- anisotropic coordinate pairs and distances against a NumPy rotation: pairs
  within one float32 ulp, distances 1e-15 relative.

    make bench-build JOBS=2
    /work/benchvenv/bin/python bench/kriging_check.py   (or bench/.venv/bin/python)
"""

import argparse
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
FAILURES = []


def run(exe, mode, folder, threads=1, repeats=1):
    out = subprocess.run([exe, mode, str(folder), str(threads), str(repeats)], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{mode}: {out.stderr}")
    return float(out.stdout.strip().split("=")[1])


def report(name, worst, limit):
    ok = worst <= limit
    if not ok:
        FAILURES.append(name)
    print(f"{name:58s} worst {worst:.3e}  (limit {limit:g})  {'ok' if ok else 'FAIL'}")


def rel(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    return float(np.max(np.abs(a - b) / np.maximum(1.0, np.abs(b))))


def check_kalman(exe, folder, rng):
    import statsmodels.api as sm

    rows, n = 6, 200
    y = np.cumsum(rng.standard_normal((rows, n)), axis=1) + rng.standard_normal((rows, n)) * 0.7
    y.tofile(folder / "series.f64")
    np.array([rows, n], np.uint64).tofile(folder / "shape.u64")

    q, r = 0.3, 0.8
    np.array([q, r]).tofile(folder / "params.f64")
    run(exe, "llevel", folder)
    out = np.fromfile(folder / "llevel_out.f64").reshape(rows, 4 * n + 4)
    worst = 0.0
    for s in range(rows):
        res = sm.tsa.UnobservedComponents(y[s], "llevel", use_exact_diffuse=True).smooth([r, q])
        o = out[s]
        worst = max(worst, rel(o[:n], res.filtered_state[0]), rel(o[n:2 * n], res.filtered_state_cov[0, 0]),
                    rel(o[2 * n:3 * n], res.smoothed_state[0]), rel(o[3 * n:4 * n], res.smoothed_state_cov[0, 0]),
                    rel(o[4 * n], res.llf_obs[1:].sum()), rel(o[4 * n + 1:], res.get_forecast(3).var_pred_mean))
    report("local level vs statsmodels (states, variances, llf, forecast)", worst, 1e-8)

    ql, qt = 0.2, 0.02
    np.array([ql, qt, r]).tofile(folder / "params.f64")
    run(exe, "lltrend", folder)
    out = np.fromfile(folder / "lltrend_out.f64").reshape(rows, 6 * n + 7)
    t = np.array([[1.0, 1.0], [0.0, 1.0]])
    worst = 0.0
    for s in range(rows):
        model = sm.tsa.UnobservedComponents(y[s, 1:], "lltrend")
        model.ssm.initialize_known(np.array([y[s, 0], 0.0]), t @ (r * np.eye(2)) @ t.T + np.diag([ql, qt]))
        res = model.smooth([r, ql, qt])
        o = out[s]
        fc = res.get_forecast(3)
        worst = max(worst, rel(o[1:n], res.filtered_state[0]), rel(o[n + 1:2 * n], res.filtered_state[1]),
                    rel(o[2 * n + 1:3 * n], res.filtered_state_cov[0, 0]),
                    rel(o[3 * n + 1:4 * n], res.smoothed_state[0]), rel(o[4 * n + 1:5 * n], res.smoothed_state[1]),
                    rel(o[5 * n + 1:6 * n], res.smoothed_state_cov[0, 0]), rel(o[6 * n], res.llf_obs.sum()),
                    rel(o[6 * n + 1:6 * n + 4], fc.predicted_mean), rel(o[6 * n + 4:], fc.var_pred_mean))
    report("local linear trend vs statsmodels", worst, 1e-8)


def write_obs(folder, obs):
    np.ascontiguousarray(obs, dtype=np.float64).tofile(folder / "obs.f64")


def write_config(folder, model, rng_, nugget, sill, angle=0.0, scaling=1.0):
    np.array([model, rng_, nugget, sill, angle, scaling], float).tofile(folder / "config.f64")


def check_kriging(exe, folder, rng):
    from pykrige.ok import OrdinaryKriging

    n, m = 300, 400
    xy = rng.uniform(0, 100, (n, 2))
    z = np.sin(xy[:, 0] / 15) + np.cos(xy[:, 1] / 20) + 0.1 * rng.standard_normal(n)
    targets = rng.uniform(0, 100, (m, 2)) + 0.0137  # off the observations
    write_obs(folder, np.column_stack([xy, z]))
    targets.tofile(folder / "targets.f64")
    rng_, nugget, sill = 25.0, 0.05, 1.2
    peers = {
        0: ("exponential", {"sill": sill + nugget, "range": 3 * rng_, "nugget": nugget}),
        1: ("gaussian", {"sill": sill + nugget, "range": rng_ * 7 / 4, "nugget": nugget}),
        2: ("spherical", {"sill": sill + nugget, "range": rng_, "nugget": nugget}),
        3: ("linear", {"slope": sill / rng_, "nugget": nugget}),
    }
    for code, (name, params) in peers.items():
        write_config(folder, code, rng_, nugget, sill)
        run(exe, "predict", folder)
        ours = np.fromfile(folder / "predict_out.f64").reshape(m, 2)
        ok = OrdinaryKriging(xy[:, 0], xy[:, 1], z, variogram_model=name, variogram_parameters=params)
        mean, var = ok.execute("points", targets[:, 0], targets[:, 1], backend="vectorized")
        worst = max(rel(ours[:, 0], np.asarray(mean)), rel(ours[:, 1], np.asarray(var)))
        report(f"ordinary kriging {name} vs pykrige (mean, variance)", worst, 1e-8)


def numpy_bins(xy, z, k):
    from scipy.spatial.distance import pdist

    d = pdist(xy)
    sv = 0.5 * pdist(z[:, None], "sqeuclidean")
    edges = np.linspace(0, d.max(), k + 1)
    counts, _ = np.histogram(d, edges)
    dsum, _ = np.histogram(d, edges, weights=d)
    ssum, _ = np.histogram(d, edges, weights=sv)
    keep = counts > 0
    return counts[keep], dsum[keep] / counts[keep], ssum[keep] / counts[keep]


def check_variogram(exe, folder, rng):
    n, k = 400, 12
    xy = rng.uniform(0, 50, (n, 2))
    z = np.sin(xy[:, 0] / 8) + 0.2 * rng.standard_normal(n)
    write_obs(folder, np.column_stack([xy, z]))
    np.array([k, np.nan]).tofile(folder / "variogram.f64")
    run(exe, "variogram", folder)
    ours = np.fromfile(folder / "variogram_out.f64").reshape(-1, 6)
    counts, dmean, smean = numpy_bins(xy, z, k)
    count_diff = int(np.max(np.abs(ours[:, 5] - counts))) if len(counts) == len(ours) else 10**9
    report("empirical variogram counts vs pdist + histogram", count_diff, 0)
    report("empirical variogram means vs pdist + histogram", max(rel(ours[:, 3], dmean), rel(ours[:, 4], smean)), 1e-12)

    np.array([k], float).tofile(folder / "variogram.f64")
    run(exe, "fit", folder)
    fit = np.fromfile(folder / "fit_out.f64")
    eps = 2.0**-52
    lmax, smax, s0 = max(dmean.max(), eps), max(smean.max(), eps), max(smean[0], 0.0)
    best = None
    for model in range(4):
        for r in [0.25 * lmax, 0.5 * lmax, lmax, 1.5 * lmax, 2 * lmax]:
            for nug in [0.0, 0.25 * s0, 0.5 * s0]:
                for sill in [0.5 * smax, smax, 1.5 * smax, 2 * smax]:
                    g = dmean / r
                    shape = [1 - np.exp(-g), 1 - np.exp(-g * g), np.where(g >= 1, 1.0, 1.5 * g - 0.5 * g**3), g][model]
                    sse = float(np.sum(counts * (smean - (nug + sill * shape)) ** 2))
                    if best is None or sse < best[0]:
                        best = (sse, model, r, nug, sill)
    same = int(fit[0]) == best[1] and np.allclose(fit[1:4], best[2:], rtol=1e-12, atol=0)
    report("variogram fit winner vs NumPy brute-force grid (0 = same)", 0 if same else 1, 0)


def check_anisotropy(exe, folder, rng):
    n = 300
    pts = np.column_stack([rng.uniform(-1e3, 1e3, n), rng.uniform(-1e3, 1e3, n)])
    pts.tofile(folder / "points.f64")
    worst_ulp, worst_rel = 0, 0.0
    for angle, scaling in [(0.0, 1.0), (37.0, 0.4), (-120.5, 3.0), (90.0, 2.0)]:
        np.array([angle, scaling]).tofile(folder / "aniso.f64")
        run(exe, "aniso", folder)
        pairs = np.fromfile(folder / "aniso_pairs.f32", dtype=np.float32).reshape(n, 2)
        dist = np.fromfile(folder / "aniso_dist.f64").reshape(n, n)
        t = angle * 0.017453292519943295
        c, s = np.cos(t), np.sin(t)
        ref = np.column_stack([pts[:, 0] * c + pts[:, 1] * s, (pts[:, 1] * c - pts[:, 0] * s) / scaling]).astype(np.float32)
        ulps = np.abs(pairs.view(np.int32).astype(np.int64) - ref.view(np.int32).astype(np.int64))
        worst_ulp = max(worst_ulp, int(ulps.max()))
        dx = pts[:, None, 0] - pts[None, :, 0]
        dy = pts[:, None, 1] - pts[None, :, 1]
        if abs(angle) <= 2.0**-52 and abs(scaling - 1.0) <= 2.0**-52:
            ref_d = np.sqrt(dx * dx + dy * dy)
        else:
            along = dx * c + dy * s
            across = (dy * c - dx * s) / scaling
            ref_d = np.sqrt(along * along + across * across)
        mask = ref_d > 0
        worst_rel = max(worst_rel, float(np.max(np.abs(dist[mask] - ref_d[mask]) / ref_d[mask])))
    report("anisotropic pairs vs NumPy rotation (float32 ulps)", worst_ulp, 1)
    report("anisotropic distances vs NumPy rotation (relative)", worst_rel, 1e-15)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=str(ROOT / "build-bench" / "bench" / "bench_kriging_bench"))
    args = parser.parse_args()
    rng = np.random.default_rng(20261218)
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        check_anisotropy(args.exe, folder, rng)
        check_kalman(args.exe, folder, rng)
        check_kriging(args.exe, folder, rng)
        check_variogram(args.exe, folder, rng)
    if FAILURES:
        sys.exit("failed: " + ", ".join(FAILURES))


if __name__ == "__main__":
    main()
