"""Cross-checks of the forecast scores and the records text, through
bench_forecast_json_driver, against references a user would trust:

  pinball      sklearn.metrics.mean_pinball_loss(alpha=q)
  interval     coverage and mean width in NumPy
  competition  M4 sMAPE (x100 is the M4 percentage), MASE and OWA in NumPy
  wrmsse       RMSSE per series and the weighted total in NumPy
  records      pandas.DataFrame(json.loads(text)["records"]) equals the table

Every number must agree to 1e-12 relative.

    make bench-build && /work/benchvenv/bin/python bench/forecast_json_check.py
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd
from sklearn.metrics import mean_pinball_loss

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "build-bench", "bench", "bench_forecast_json_driver")
TOL = 1e-12
failures = []


def run(cmd, text, *extra):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        out = subprocess.run([DRIVER, cmd, path, *extra], check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)
    return [float(x) for x in out.split()] if not extra else None


def nums(a):
    return " ".join(repr(float(x)) for x in a)


def close(name, ours, ref):
    ours, ref = np.atleast_1d(np.asarray(ours, float)), np.atleast_1d(np.asarray(ref, float))
    err = np.max(np.abs(ours - ref) / np.maximum(np.abs(ref), 1e-300))
    status = "ok" if err <= TOL else "FAIL"
    if status == "FAIL":
        failures.append(name)
    print(f"{name:40s} max rel err {err:.2e}  {status}")


rng = np.random.default_rng(17)

for q in (0.05, 0.5, 0.9):
    a = rng.normal(10, 3, 5000)
    p = a + rng.normal(0, 2, 5000)
    close(f"pinball q={q}", run("pinball", f"{q} {a.size}\n{nums(a)}\n{nums(p)}\n"),
          mean_pinball_loss(a, p, alpha=q))

a = rng.normal(0, 1, 4000)
lo = rng.normal(-1, 0.5, 4000)
hi = lo + rng.exponential(2, 4000)
cov, width = run("interval", f"{a.size}\n{nums(a)}\n{nums(lo)}\n{nums(hi)}\n")
close("coverage", cov, np.mean((lo <= a) & (a <= hi)))
close("mean interval width", width, np.mean(hi - lo))

m = 12
train = [rng.gamma(5, 20, rng.integers(5, 60)) for _ in range(40)]
act = rng.gamma(5, 20, 300)
fc = act * rng.uniform(0.7, 1.3, 300)
act[:3] = 0.0
fc[:2] = 0.0
base_smape, base_mase = 0.15, 1.1
text = f"{m} {len(train)}\n" + "".join(f"{t.size} {nums(t)}\n" for t in train)
text += f"{act.size}\n{nums(act)}\n{nums(fc)}\n{base_smape} {base_mase}\n"
smape, mase, sr, mr, owa = run("competition", text)
denom = np.abs(act) + np.abs(fc)
keep = denom > 0
ref_smape = np.mean(2 * np.abs(act - fc)[keep] / denom[keep])
diffs = np.concatenate([np.abs(t[m:] - t[:-m]) for t in train if t.size > m])
ref_mase = np.mean(np.abs(act - fc)) / diffs.mean()
close("competition sMAPE (x100 = M4 %)", smape * 100, ref_smape * 100)
close("competition MASE", mase, ref_mase)
close("competition OWA", owa, 0.5 * (ref_smape / base_smape + ref_mase / base_mase))

m = 7
series = []
for k in range(25):
    t = rng.normal(50, 10, rng.integers(10, 80))
    h = 28
    series.append((f"s{k}", rng.uniform(0, 5), t, rng.normal(50, 10, h), rng.normal(50, 10, h)))
text = f"{m} {len(series)}\n" + "".join(
    f"{sid} {w!r} {t.size} {nums(t)} {ac.size} {nums(ac)} {nums(fo)}\n" for sid, w, t, ac, fo in series)
out = run("wrmsse", text)
rmsse = np.array([np.sqrt(np.mean((ac - fo) ** 2) / np.mean((t[m:] - t[:-m]) ** 2)) for _, _, t, ac, fo in series])
weights = np.array([w for _, w, *_ in series])
close("RMSSE per series", out[1:], rmsse)
close("WRMSSE", out[0], np.sum(weights / weights.sum() * rmsse))

n = 2000
sid = rng.integers(0, 50, n)
day = np.arange(n)
mean = rng.normal(0, 100, n)
rows = "".join(f"s{s} {d} {1 + d % 3} {mu!r} {mu - 1!r} {mu + 1!r} {mu - 2!r} {mu + 2!r}\n"
               for s, d, mu in zip(sid, day, mean.tolist()))
with tempfile.TemporaryDirectory() as tmp:
    out_path = os.path.join(tmp, "records.json")
    run("records", f"{n}\n{rows}", out_path)
    with open(out_path) as f:
        doc = json.loads(f.read())
table = pd.DataFrame(doc["records"])[doc["columns"]]
expected = pd.DataFrame({
    "series_id": [f"s{s}" for s in sid],
    "timestamp": [str(pd.Timestamp("2024-01-01") + pd.Timedelta(days=int(d))).replace(" ", "T") for d in day],
    "horizon": 1 + day % 3,
    "model": "m",
    "prediction": mean,
    "prediction_lower_p80": mean - 1, "prediction_upper_p80": mean + 1,
    "prediction_lower_p95": mean - 2, "prediction_upper_p95": mean + 2,
}).sort_values(["series_id", "timestamp", "horizon"], kind="stable").reset_index(drop=True)
same = list(table.columns) == list(expected.columns) and all(
    (table[c].to_numpy() == expected[c].to_numpy()).all() for c in expected.columns)
print(f"{'records text read by pandas':40s} {'equal' if same else 'DIFFERENT'}")
if not same:
    failures.append("records")

if failures:
    sys.exit("failed: " + ", ".join(failures))
