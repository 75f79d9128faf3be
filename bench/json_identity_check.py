"""Runs the large JSON texts with two builds and compares them byte for byte
(speed work on the writer must not change one byte).

    bench/.venv/bin/python bench/json_identity_check.py BASE_PYTHONPATH NEW_PYTHONPATH [section ...]

Each build runs in its own process. Sections:
  flow       conditional flow predictions: the benchmark's 10^5 rows x 100
             draws with and without actual values, smaller heads, refusals
  diffusion  diffusion scenario reports, large (arrays of matrices) and small
  results    backtest and forecast result texts of thousands of series, with
             ASCII and non-ASCII series ids (texts of many megabytes reach
             Python through the parallel copy or the UTF-8 decoder)
  indexes    time and panel index texts of tens of thousands of stamps
"""
import hashlib
import json
import os
import sys

import numpy as np

from identity_runner import compare_builds

SECTIONS = ["flow", "diffusion", "results", "indexes"]


def sha(text):
    if isinstance(text, str):
        text = text.encode()
    return f"{len(text)}:{hashlib.sha256(text).hexdigest()}"


def guarded(results, tag, fn):
    try:
        results[tag] = fn()
    except Exception as e:  # the same refusal on both builds is fine
        results[tag] = f"{type(e).__name__}: {e}"


def flow_cases(results):
    from ostrel import _native as n

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import flow_diffusion_bench as fb

    d = fb.data()
    results["flow.bench.predict"] = sha(n.prob_conditional_flow_predict_value(d["head"], d["hidden"], d["actual"]))
    results["flow.bench.noactual"] = sha(n.prob_conditional_flow_predict_value(d["head"], d["hidden"][:20_000]))
    results["diffusion.bench"] = sha(n.prob_diffusion_scenario_generate_value(d["pf"], d["edges"], 200, 5, 1.0))
    rng = np.random.default_rng(7)
    for rows, draws in ((40_000, 9), (1_500, 400), (3, 2)):
        hidden = rng.normal(size=(rows, 4))
        residuals = rng.normal(size=rows) * 3
        head = n.prob_conditional_flow_fit_value(hidden.tolist(), residuals.tolist(), [0.1, 0.5, 0.9], draws)
        actual = hidden @ rng.normal(size=4) + rng.normal(size=rows)
        results[f"flow.{rows}.{draws}.predict"] = sha(n.prob_conditional_flow_predict_value(head, hidden, actual))
    bad = hidden.copy()
    bad[1, 2] = np.nan
    guarded(results, "flow.nan_hidden", lambda: n.prob_conditional_flow_predict_value(head, bad, actual))
    guarded(results, "flow.short_actual", lambda: n.prob_conditional_flow_predict_value(head, hidden, actual[:2]))


def diffusion_cases(results):
    from ostrel import _native as n

    rng = np.random.default_rng(11)
    for scenarios, t, nodes, m in ((60, 12, 300, 900), (3, 2, 5, 4)):
        pf = rng.normal(size=(t, nodes)) * 3 + 10
        edges = [(int(a), int(b), float(w)) for a, b, w in
                 zip(rng.integers(0, nodes, m), rng.integers(0, nodes, m), rng.uniform(-0.5, 1.0, m))]
        results[f"diffusion.{scenarios}.{nodes}"] = sha(n.prob_diffusion_scenario_generate_value(pf, edges, scenarios,
                                                                                                  3, 0.7))
    guarded(results, "diffusion.zero", lambda: n.prob_diffusion_scenario_generate_value(pf, edges, 0, 3, 0.7))


def result_cases(results):
    from ostrel import _native as n

    rng = np.random.default_rng(5)
    base = np.datetime64("2024-01-01")
    stamps = [str(base + np.timedelta64(i, "D")) for i in range(60)]
    for tag, name in (("ascii", "s{}"), ("utf8", "série-é{}")):
        rows = []
        for k in range(2_000):
            level = rng.uniform(10, 50)
            for i, t in enumerate(stamps):
                rows.append((name.format(k), t, level + 3 * np.sin(i / 7 * 2 * np.pi) + rng.normal()))
        frame = n.ForecastFrame(rows, "daily")
        bt = n.RollingOriginBacktester(n.RollingOriginSplitter(14, step=7, min_train_size=21))
        result = bt.run_seasonal_naive(n.SeasonalNaiveForecaster(7), frame)
        results[f"results.{tag}.backtest"] = sha(result.to_json())
        results[f"results.{tag}.fold0"] = sha(result.folds[0].to_json())
        m = n.SeasonalNaiveForecaster(7)
        m.fit(frame)
        results[f"results.{tag}.predict"] = sha(m.predict(28).to_json())
        results[f"results.{tag}.metadata"] = sha(m.metadata_json())


def index_cases(results):
    from ostrel import _native as n

    base = np.datetime64("2020-01-01T00:00:00")
    stamps = [str(base + np.timedelta64(1020 * i, "s")) for i in range(30_000)]
    time = n.TimeIndex(stamps)
    results["indexes.time"] = sha(time.to_json())
    results["indexes.panel"] = sha(n.PanelIndex([f"u{i % 97}" for i in range(30_000)], time).to_json())
    results["indexes.entities"] = sha(n.PanelIndex([f"é{i}" for i in range(200_000)]).to_json())


def run_cases(sections):
    results = {}
    if "flow" in sections:
        flow_cases(results)
    if "diffusion" in sections:
        diffusion_cases(results)
    if "results" in sections:
        result_cases(results)
    if "indexes" in sections:
        index_cases(results)
    return results


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--worker":
        sys.path.insert(0, os.environ["OSTREL_IDENTITY_PYTHONPATH"])
        print(json.dumps(run_cases(sys.argv[2:])))
        return
    sections = sys.argv[3:] or SECTIONS
    compare_builds(__file__, sys.argv[1], sys.argv[2], lambda tmp: sections, f" ({', '.join(sections)})")


if __name__ == "__main__":
    main()
