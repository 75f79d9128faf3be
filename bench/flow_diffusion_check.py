"""Cross-checks of the conditional flow head and the diffusion scenarios.

Our side runs in a child process and hands back its JSON texts; the
references (NumPy, scipy.stats, scipy.sparse) run in this process.

    PYTHONPATH=build/python bench/.venv/bin/python bench/flow_diffusion_check.py

Checks: ridge weights against numpy.linalg.solve(A'A + 1e-6 diag(0, 1, ..., 1), A't)
at 1e-9; log-likelihoods against scipy.stats.norm.logpdf at 1e-12; draws
(exact), quantiles, paths and tail metrics against a NumPy transcription at
1e-12; the CPU diffusion against x <- x + A x iterated with scipy.sparse at
1e-12; mean, variance, spatial correlation and comparison against NumPy at
1e-12.
"""

import json
import math
import os
import pickle
import subprocess
import sys

import numpy as np

failures = []


def check(name, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {name} {detail}")
    if not ok:
        failures.append(name)


def max_rel(a, b, floor=1e-300):
    a, b = np.asarray(a, float), np.asarray(b, float)
    return float(np.max(np.abs(a - b) / np.maximum(np.abs(b), floor))) if a.size else 0.0


def inputs():
    rng = np.random.default_rng(4141)
    n, d = 3000, 8
    hidden = rng.normal(size=(n, d))
    beta = rng.normal(size=d)
    residuals = 0.4 + hidden @ beta + rng.normal(scale=np.exp(0.3 * hidden[:, 0]), size=n)
    new_hidden = rng.normal(size=(500, d))
    actual = 0.4 + new_hidden @ beta + rng.normal(size=500)
    t, nodes, m = 12, 120, 700
    pf = rng.normal(size=(t, nodes)) * 3 + 10
    edges = [(int(a), int(b), float(w)) for a, b, w in
             zip(rng.integers(0, nodes, m), rng.integers(0, nodes, m), rng.normal(size=m))]
    edges += [(5, 5, 0.7), (1, 2, 0.0)]
    return dict(hidden=hidden, residuals=residuals, new_hidden=new_hidden, actual=actual,
                levels=[0.05, 0.25, 0.5, 0.75, 0.95], samples=64, pf=pf, edges=edges, S=40, K=4, sigma=0.8)


def ours(d):
    import ostrel._native as native
    head = native.prob_conditional_flow_fit_value(d["hidden"], d["residuals"], d["levels"], d["samples"], "cpu")
    pred = native.prob_conditional_flow_predict_value(head, d["new_hidden"], d["actual"])
    scen = native.prob_diffusion_scenario_generate_value(d["pf"], d["edges"], d["S"], d["K"], d["sigma"])
    return dict(head=head, pred=pred, scen=scen)


def linear(x, w):
    s = np.zeros(len(x))
    for j in range(x.shape[1]):
        s = s + x[:, j] * w[j + 1]
    return s + w[0]


def check_flow(d, out):
    from scipy.stats import norm
    head = json.loads(out["head"])
    x, r = d["hidden"], d["residuals"]
    a = np.hstack([np.ones((len(x), 1)), x])
    ridge = np.diag([0.0] + [1e-6] * x.shape[1])
    loc = np.linalg.solve(a.T @ a + ridge, a.T @ r)
    check("location weights vs numpy.linalg.solve", max_rel(head["location_weights"], loc) <= 1e-9,
          f"max rel {max_rel(head['location_weights'], loc):.1e}")
    target = np.log1p(np.abs(r - linear(x, head["location_weights"])))
    scale = np.linalg.solve(a.T @ a + ridge, a.T @ target)
    check("scale weights vs numpy.linalg.solve", max_rel(head["scale_weights"], scale) <= 1e-9,
          f"max rel {max_rel(head['scale_weights'], scale):.1e}")
    rms = max(math.sqrt(np.sum(r * r) / r.size), 1e-9)
    check("residual scale", max_rel(head["residual_scale"], rms) <= 1e-12)

    p = json.loads(out["pred"])
    xn, y = d["new_hidden"], d["actual"]
    mu = linear(xn, head["location_weights"])
    rho = linear(xn, head["scale_weights"])
    sigma = np.array([max(math.exp(v), 1e-6) for v in rho]) * head["residual_scale"]
    ll = norm.logpdf(y, loc=mu, scale=sigma)
    check("log-likelihood vs scipy.stats.norm.logpdf", max_rel(p["log_likelihood"], ll) <= 1e-12,
          f"max rel {max_rel(p['log_likelihood'], ll):.1e}")
    S, n = d["samples"], len(xn)
    i = np.arange(n, dtype=np.uint64)[:, None]
    k = np.arange(S, dtype=np.uint64)[None, :]
    with np.errstate(over="ignore"):
        h = i * np.uint64(1103515245) + np.uint64(1103725110) + np.uint64(12345) * k
    u = (h % np.uint64(10000)).astype(float) / 10000
    samples = ((u - 0.5) * 2) * sigma[:, None] + mu[:, None]
    check("draws exact", np.array_equal(np.asarray(p["samples"]), samples))
    check("paths exact", np.array_equal(np.asarray(p["joint_scenario_paths"]), samples.T))
    q = np.asarray(d["levels"])
    z = np.clip(np.log(q / (1 - q)) * 0.5513, -4, 4)
    quant = z[None, :] * sigma[:, None] + mu[:, None]
    check("quantiles", max_rel(p["marginal_quantiles"], quant) <= 1e-12, f"max rel {max_rel(p['marginal_quantiles'], quant):.1e}")
    tail = p["tail_risk_metrics"]
    ref = {"expected_shortfall_low": samples.min(axis=1).mean(), "p05_mean": quant[:, 0].mean(),
           "p95_mean": quant[:, -1].mean()}
    for key, v in ref.items():
        check(f"tail {key}", max_rel(tail[key], v) <= 1e-12, f"rel {max_rel(tail[key], v):.1e}")
    m = p["metrics"]
    e = y[:, None] - quant
    em = y - quant[:, 2]
    ref = {"log_likelihood_mean": ll.mean(), "crps": 2 * np.maximum(q * e, (q - 1) * e).mean(),
           "pinball_median": np.maximum(0.5 * em, -0.5 * em).mean(),
           "interval_coverage": ((quant[:, 0] <= y) & (y <= quant[:, -1])).mean(),
           "interval_width": (quant[:, -1] - quant[:, 0]).mean(),
           "joint_path_calibration": (samples.sum(axis=0) >= y.sum()).mean(),
           "tail_event_calibration": (y > quant[:, -1]).mean()}
    for key, v in ref.items():
        check(f"metric {key}", max_rel(m[key], v) <= 1e-12, f"rel {max_rel(m[key], v):.1e}")


def check_diffusion(d, out):
    import scipy.sparse as sp
    rep = json.loads(out["scen"])
    pf, edges, S, K, sigma = d["pf"], d["edges"], d["S"], d["K"], d["sigma"]
    t, n = pf.shape
    s = np.arange(S, dtype=np.uint64)[:, None, None]
    h = np.arange(t, dtype=np.uint64)[None, :, None]
    j = np.arange(n, dtype=np.uint64)[None, None, :]
    with np.errstate(over="ignore"):
        x = (s * np.uint64(t) + h) * np.uint64(1103515245) + (j + np.uint64(K)) * np.uint64(12345) + np.uint64(1103725110)
    shocks = (((x % np.uint64(10000)).astype(float) / 10000 - 0.5) * 2) * sigma
    src = np.array([e[0] for e in edges])
    tgt = np.array([e[1] for e in edges])
    w = np.array([e[2] for e in edges])
    deg = np.zeros(n)
    np.add.at(deg, tgt, np.abs(w))
    a = sp.csr_matrix((0.5 * w / np.maximum(deg[tgt], 1.0), (tgt, src)), shape=(n, n))  # duplicates summed
    state = shocks.reshape(S * t, n).T
    for _ in range(K):
        state = state + a @ state
    scen = pf[None] + state.T.reshape(S, t, n)
    sc = np.asarray(rep["scenarios"])
    check("diffusion vs scipy.sparse", np.max(np.abs(sc - scen)) <= 1e-12 * max(1.0, np.max(np.abs(scen))),
          f"max abs {np.max(np.abs(sc - scen)):.1e}")
    mean = scen.mean(axis=0)
    var = ((scen - mean) ** 2).mean(axis=0)
    check("mean", max_rel(rep["scenario_mean"], mean) <= 1e-12, f"max rel {max_rel(rep['scenario_mean'], mean):.1e}")
    check("variance", max_rel(rep["scenario_variance"], var) <= 1e-12,
          f"max rel {max_rel(rep['scenario_variance'], var):.1e}")
    mr = np.asarray(rep["scenario_mean"])
    zc = mr - mr.mean(axis=1, keepdims=True)
    qr = (zc ** 2).sum(axis=1)
    keep = qr > 1e-12
    num = (zc[keep][:, tgt] * zc[keep][:, src] * w).sum()
    den = (qr[keep].sum()) * np.abs(w).sum()
    corr = float(np.clip(num / den, -1, 1))
    check("spatial correlation", max_rel(rep["spatial_correlation"], corr) <= 1e-12,
          f"rel {max_rel(rep['spatial_correlation'], corr):.1e}")
    cmp = rep["point_forecast_comparison"]
    for key, v in (("mean_absolute_delta", np.abs(mean - pf).mean()), ("mean_variance", var.mean())):
        check(f"comparison {key}", max_rel(cmp[key], v) <= 1e-12, f"rel {max_rel(cmp[key], v):.1e}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--ours":
        with open(sys.argv[2], "rb") as f:
            d = pickle.load(f)
        with open(sys.argv[2], "wb") as f:
            pickle.dump(ours(d), f)
        return
    d = inputs()
    path = f"/tmp/flow_diffusion_check_{os.getpid()}.pkl"
    with open(path, "wb") as f:
        pickle.dump(d, f)
    subprocess.run([sys.executable, __file__, "--ours", path], check=True)
    with open(path, "rb") as f:
        out = pickle.load(f)
    os.unlink(path)
    check_flow(d, out)
    check_diffusion(d, out)
    print("all checks passed" if not failures else f"{len(failures)} checks failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
