"""Cross-checks of the intermittent demand methods against statsforecast.

1. Kernels to 1e-12 (relative to max(1, |value|)) on a seeded sparse panel
   (about 60 % zeros): Croston and SBA (alpha 0.1) against CrostonClassic and
   CrostonSBA; TSB (alpha 0.3 for the size, beta 0.2 for the probability)
   against TSB(alpha_d=0.3, alpha_p=0.2) on the series whose first value is 0
   (statsforecast starts the probability at the first value, the method at 0);
   the standalone function gives the same values as the kernel.
2. Accuracy only: the per-series selection (alpha 0.2, beta 0.2, bucket 7,
   objective wape) and our ADIDA kernel against statsforecast's ADIDA and
   IMAPA (and CrostonClassic, CrostonSBA, TSB) on the same panel: the last
   H = 7 values of every series held out; mean MASE (in-sample lag-1 scale),
   MAE and RMSE.

    make bench-build && /work/benchvenv/bin/python bench/intermittent_check.py [--series 1000]
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVERS = [os.path.join(HERE, "..", d, "bench", "bench_bank_driver") for d in ("build-bench", "build")]
H = 7


def driver():
    for d in DRIVERS:
        if os.path.exists(d):
            return d
    sys.exit("bench_bank_driver not built: run make bench-build (or make bench)")


def sparse_panel(n_series, length, seed=28, zero_share=0.6):
    rng = np.random.default_rng(seed)
    occur = rng.uniform(size=(n_series, length)) < rng.uniform(1 - zero_share - 0.25, 1 - zero_share + 0.25,
                                                                 size=(n_series, 1))
    sizes = rng.gamma(2.0, rng.uniform(1, 10, size=(n_series, 1)), size=(n_series, length))
    y = np.where(occur, np.round(sizes, 1), 0.0)
    y[y < 0.1] = 0.0
    return y


def run_kernels(lines, tmp):
    path = os.path.join(tmp, "kernels.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    out = subprocess.run([driver(), "kernels", path], capture_output=True, text=True, check=True).stdout.splitlines()
    assert len(out) == len(lines), (len(out), len(lines))
    return out


def line(method, alpha, beta, k, y):
    return f"{method} {alpha!r} {beta!r} {k} {y.size} " + " ".join(repr(float(v)) for v in y)


def check_kernels(panel, tmp):
    from statsforecast.models import TSB, CrostonClassic, CrostonSBA

    rows = [y for y in panel if (y > 0).any()]
    tsb_rows = [y for y in rows if y[0] == 0]
    lines = []
    for y in rows:
        lines += [line("croston", 0.1, 0.1, 7, y), line("sba", 0.1, 0.1, 7, y), line("s-croston", 0.1, 0.1, 7, y),
                  line("s-sba", 0.1, 0.1, 7, y)]
    for y in tsb_rows:
        lines += [line("tsb", 0.3, 0.2, 7, y), line("s-tsb", 0.3, 0.2, 7, y)]
    out = run_kernels(lines, tmp)
    assert not [o for o in out if o.startswith("ERR")], [o for o in out if o.startswith("ERR")][:3]
    ours = np.array([float(o) for o in out])
    peer = []
    for y in rows:
        c = CrostonClassic().forecast(y=y, h=1)["mean"][0]
        s = CrostonSBA().forecast(y=y, h=1)["mean"][0]
        peer += [c, s, c, s]
    for y in tsb_rows:
        t = TSB(alpha_d=0.3, alpha_p=0.2).forecast(y=y, h=1)["mean"][0]
        peer += [t, t]
    peer = np.array(peer)
    err = np.abs(ours - peer) / np.maximum(1.0, np.abs(peer))
    names = ["croston", "sba", "standalone croston", "standalone sba"]
    for i, name in enumerate(names):
        e = err[: 4 * len(rows)][i::4]
        print(f"kernel {name:20s} vs statsforecast: {len(e):5d} series, max relative difference {e.max():.2e}")
    e = err[4 * len(rows):]
    print(f"kernel {'tsb + standalone tsb':20s} vs statsforecast: {len(tsb_rows):5d} series (first value 0), "
          f"max relative difference {e.max():.2e}")
    assert err.max() <= 1e-12, err.max()
    # The documented worked values.
    worked = [("croston", [2, 0, 0, 4], 1.8333333333333333), ("tsb", [2, 0, 0, 4], 0.38038)]
    out = run_kernels([line(m, 0.1, 0.1, 3, np.array(y, float)) for m, y, _ in worked] +
                      [line("adida", 0.1, 0.1, 3, np.array([1, 0, 0, 2, 0, 0, 0, 3], float))], tmp)
    for (m, y, v), o in zip(worked + [("adida", None, 0.7)], out):
        assert abs(float(o) - v) <= 1e-12, (m, o, v)
    print("worked values: croston 1.8333..., tsb 0.38038, adida 0.7: ok")


def scores(train, actual, forecast):
    scale = np.mean(np.abs(np.diff(train, axis=1)), axis=1)
    scale = np.where(scale > 0, scale, 1.0)
    err = forecast - actual
    return (float(np.mean(np.mean(np.abs(err), axis=1) / scale)), float(np.mean(np.abs(err))),
            float(np.sqrt(np.mean(err ** 2))))


def check_accuracy(panel, tmp):
    import pandas as pd
    from statsforecast import StatsForecast
    from statsforecast.models import ADIDA, IMAPA, TSB, CrostonClassic, CrostonSBA

    train, actual = panel[:, :-H], panel[:, -H:]
    n, length = train.shape
    path = os.path.join(tmp, "sparse.bin")
    with open(path, "wb") as f:
        f.write(np.int64(n).tobytes())
        f.write(np.int64(length).tobytes())
        f.write(train.astype(np.float64).tobytes())
    out = os.path.join(tmp, "sel.bin")
    results, chosen = {}, {}
    for objective in ("wape", "rmse"):
        res = subprocess.run([driver(), "selection", path, out, str(H), "1", objective], capture_output=True,
                             text=True, check=True)
        chosen[objective] = " ".join(res.stderr.split())
        results[f"ostrel selection ({objective})"] = np.fromfile(out, dtype=np.float64).reshape(n, H)
    lines = [line("adida", 0.1, 0.1, 7, y) for y in train]
    adida = np.array([float(o) if not o.startswith("ERR") else 0.0 for o in run_kernels(lines, tmp)])
    results["ostrel adida (k 7)"] = np.repeat(adida[:, None], H, axis=1)
    df = pd.DataFrame({"unique_id": np.repeat(np.arange(n), length),
                       "ds": np.tile(pd.date_range("2024-01-01", periods=length, freq="D"), n),
                       "y": train.ravel()})
    models = [ADIDA(), IMAPA(), CrostonClassic(), CrostonSBA(), TSB(alpha_d=0.2, alpha_p=0.2)]
    fc = StatsForecast(models=models, freq="D", n_jobs=-1).forecast(df=df, h=H).sort_values(["unique_id", "ds"])
    for col in [c for c in fc.columns if c not in ("unique_id", "ds")]:
        results[f"statsforecast {col}"] = fc[col].to_numpy().reshape(n, H)
    print(f"accuracy on {n} sparse series ({np.mean(panel == 0):.0%} zeros), last {H} values held out")
    for objective, counts in chosen.items():
        print(f"  selection ({objective}) chose: {counts}")
    table = {name: scores(train, actual, f) for name, f in results.items()}
    for name, (mase, mae, rmse) in table.items():
        print(f"  {name:32s} MASE {mase:.4f}  MAE {mae:.4f}  RMSE {rmse:.4f}")
    for i, metric in enumerate(("MASE", "MAE", "RMSE")):
        best_peer = min(v[i] for k, v in table.items() if k.startswith("statsforecast"))
        ratios = ", ".join(f"{o} {table[f'ostrel selection ({o})'][i] / best_peer:.3f}" for o in chosen)
        print(f"selection {metric} / best statsforecast {metric}: {ratios}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--series", type=int, default=1000)
    ap.add_argument("--length", type=int, default=120)
    args = ap.parse_args()
    panel = sparse_panel(args.series, args.length)
    with tempfile.TemporaryDirectory() as tmp:
        check_kernels(panel[:, :-H], tmp)
        check_accuracy(panel, tmp)


if __name__ == "__main__":
    main()
