"""Forecast accuracy of DCRNN, the propagation-delay forecaster (with the
generating delays as prior and with every delay 1), GraphWaveNet and
STAEformer on the seeded synthetic diffusion panel
(bench/graph_st_panel.py: N=30, about 4 out-edges, T=1500 hourly steps,
delays 1-3, daily sine) against statsforecast's SeasonalNaive(24) and
per-node AutoETS(season 24). Each model is refitted at 10 origins spread over
the last 20% of the panel and forecasts 12 steps; MAE and RMSE are reported
by horizon, with the mean MAE of horizons 1-3 (the goal: each graph model
below seasonal naive, and the true-delay prior below the all-1 prior at
horizon 1). The panel's edge i -> j makes node i read node j; the
propagation-delay model gathers from edge sources, so it is given the
transposed graph with each edge's delay.

    PYTHONPATH=bench bench/.venv/bin/python bench/graph_st_accuracy.py
"""

import sys

import numpy as np

import graph_st_io as io
import graph_st_panel as panel

H = 12


def dcrnn_forecast(indptr, indices, data, history):
    (_, _, _, _, fc), _ = io.run("dcrnn", io.dcrnn_payload(indptr, indices, data, history, H, H, io.DEFAULT_CONFIG),
                                 extra=(1, 0))
    return fc.reshape(H, -1)


def transposed(indptr, indices, data, delays):
    n = len(indptr) - 1
    src = np.repeat(np.arange(n), np.diff(indptr))
    order = np.argsort(indices, kind="stable")
    t_ptr = np.concatenate([[0], np.cumsum(np.bincount(indices, minlength=n))])
    return t_ptr, src[order], data[order], delays[order]


def delay_forecast(graph, history, prior):
    t_ptr, t_idx, t_data, t_delays = graph
    payload = io.delay_payload(t_ptr, t_idx, t_data, history, 1, H, 1, 1e-6, t_delays if prior else [])
    (_, _, fc), _ = io.run("delay", payload, extra=(1, 0))
    return fc.reshape(H, -1)


def window_forecast(op, indptr, indices, data, history, width):
    arrays, _ = io.run(op, io.window_payload(indptr, indices, data, history, H, H, 8, width, 1e-4), extra=(1, 0))
    return arrays[2].reshape(H, -1)


def statsforecast_forecasts(history):
    import pandas as pd
    from statsforecast import StatsForecast
    from statsforecast.models import AutoETS, SeasonalNaive

    t, n = history.shape
    ds = pd.date_range("2024-01-01", periods=t, freq="h")
    df = pd.DataFrame({"unique_id": np.repeat(np.arange(n), t), "ds": np.tile(ds, n),
                       "y": history.T.ravel()})
    sf = StatsForecast(models=[SeasonalNaive(season_length=24), AutoETS(season_length=24)], freq="h", n_jobs=1)
    out = sf.forecast(df=df, h=H)
    if "unique_id" not in out.columns:
        out = out.reset_index()
    out = out.sort_values(["unique_id", "ds"])
    naive = out["SeasonalNaive"].to_numpy().reshape(n, H).T
    ets = out["AutoETS"].to_numpy().reshape(n, H).T
    return naive, ets


def main():
    indptr, indices, data, x, delays = panel.diffusion_panel(30, 1500, 4, seed=7, with_delays=True)
    graph = transposed(indptr, indices, data, delays)
    t = x.shape[0]
    origins = np.linspace(int(0.8 * t), t - H, 10).astype(int)
    errors = {"DCRNN": [], "Delay(true prior)": [], "Delay(all 1)": [], "GraphWaveNet": [], "STAEformer": [],
              "SeasonalNaive(24)": [], "AutoETS(24)": []}
    for o in origins:
        history, actual = x[:o], x[o:o + H]
        errors["DCRNN"].append(dcrnn_forecast(indptr, indices, data, history) - actual)
        errors["Delay(true prior)"].append(delay_forecast(graph, history, True) - actual)
        errors["Delay(all 1)"].append(delay_forecast(graph, history, False) - actual)
        errors["GraphWaveNet"].append(window_forecast("wavenet", indptr, indices, data, history, 3) - actual)
        errors["STAEformer"].append(window_forecast("stae", indptr, indices, data, history, 4) - actual)
        naive, ets = statsforecast_forecasts(history)
        errors["SeasonalNaive(24)"].append(naive - actual)
        errors["AutoETS(24)"].append(ets - actual)
    print(f"origins {list(origins)}; horizon {H}; N=30")
    print("model              " + " ".join(f"h{h + 1:<6d}" for h in range(H)) + "  MAE h1-3")
    summary, h1 = {}, {}
    for name, errs in errors.items():
        e = np.stack(errs)  # [origin, step, node]
        mae = np.abs(e).mean(axis=(0, 2))
        rmse = np.sqrt((e ** 2).mean(axis=(0, 2)))
        summary[name] = mae[:3].mean()
        h1[name] = mae[0]
        print(f"{name:18s} MAE  " + " ".join(f"{v:7.4f}" for v in mae) + f"  {mae[:3].mean():.4f}")
        print(f"{'':18s} RMSE " + " ".join(f"{v:7.4f}" for v in rmse))
    for name in ("DCRNN", "Delay(true prior)", "Delay(all 1)", "GraphWaveNet", "STAEformer"):
        ratio = summary[name] / summary["SeasonalNaive(24)"]
        print(f"{name} / SeasonalNaive mean MAE h1-3: {ratio:.3f} "
              f"({'below' if ratio < 1 else 'not below'} seasonal naive)")
    better = h1["Delay(true prior)"] < h1["Delay(all 1)"]
    print(f"delay prior at h1: true {h1['Delay(true prior)']:.4f}, all 1 {h1['Delay(all 1)']:.4f} "
          f"({'true prior better' if better else 'true prior not better'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
