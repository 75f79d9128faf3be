"""Market lane statistics (the per-lane routines of the market fit) against
pandas on 10,000 lanes x 730 days, through bench_market_driver helpers:
masked deviations of a primary with 10% missing values from a per-lane
reference and their weekday means over observed entries (the fit's weekly
primary profile), plain deviations of a secondary and their weekday means
(the weekly secondary profile). The pandas version: (frame - reference),
fillna(0) for the masked form, and groupby(t mod 7).mean().

Checks the four results against pandas (1e-12 relative, absolute below 1e-12
for values near zero), then times both, each in its own process, rounds
interleaved, minimum of 3, on 1 core (taskset) and on all cores.

    make bench && bench/.venv/bin/python bench/market_helpers_bench.py
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVER = os.path.join(ROOT, "build", "bench", "bench_market_driver")
LANES, DAYS = 10_000, 730

PANDAS = r"""
import sys, time
import numpy as np, pandas as pd
lanes, days = int(sys.argv[4]), int(sys.argv[5])
values = np.fromfile(sys.argv[1]).reshape(days, lanes)
secondary = np.fromfile(sys.argv[2]).reshape(days, lanes)
ref = np.fromfile(sys.argv[3])
slot = np.arange(days) % 7
best = 1e300
for _ in range(int(sys.argv[6])):
    t0 = time.perf_counter()
    dev = pd.DataFrame(values) - ref
    weekly = dev.groupby(slot).mean()          # NaN skipped: observed entries only
    masked = dev.fillna(0.0)
    plain = pd.DataFrame(secondary) - ref
    weekly_plain = plain.groupby(slot).mean()
    best = min(best, time.perf_counter() - t0)
print(f"pandas {best:.6f}")
if len(sys.argv) > 7:
    out = np.concatenate([masked.to_numpy().ravel(), weekly.reindex(range(7)).fillna(0.0).to_numpy().ravel(),
                          plain.to_numpy().ravel(), weekly_plain.reindex(range(7)).fillna(0.0).to_numpy().ravel()])
    out.tofile(sys.argv[7])
"""


def run(cmd, cores):
    if cores:
        cmd = ["taskset", "-c", cores, *cmd]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
    return float(out[-1])


def main():
    rng = np.random.default_rng(11)
    values = np.exp(rng.normal(4.0, 0.5, size=(DAYS, LANES)))
    values[rng.uniform(size=values.shape) < 0.10] = np.nan
    values = np.log(values)
    secondary = np.log1p(rng.poisson(5.0, size=(DAYS, LANES)).astype(float))
    ref = np.nanmean(values, axis=0)
    with tempfile.TemporaryDirectory() as tmp:
        vp, sp, rp = (os.path.join(tmp, n) for n in ("values", "secondary", "ref"))
        values.tofile(vp)
        secondary.tofile(sp)
        ref.tofile(rp)
        script = os.path.join(tmp, "pandas_helpers.py")
        with open(script, "w") as f:
            f.write(PANDAS)
        ours_out, theirs_out = os.path.join(tmp, "ours"), os.path.join(tmp, "theirs")
        ours_cmd = lambda threads, rounds, out: [DRIVER, "helpers", vp, sp, str(LANES), str(DAYS), rp, str(threads),
                                                 str(rounds), out]
        pandas_cmd = lambda rounds, out=None: [sys.executable, script, vp, sp, rp, str(LANES), str(DAYS), str(rounds),
                                               *([out] if out else [])]
        run(ours_cmd(0, 1, ours_out), None)
        run(pandas_cmd(1, theirs_out), None)
        a, b = np.fromfile(ours_out), np.fromfile(theirs_out)
        bad = np.abs(a - b) > np.maximum(1e-12 * np.abs(b), 1e-12)
        print(f"check: {a.size} values, {int(bad.sum())} outside 1e-12 relative of pandas")
        load = os.getloadavg()[0]
        for label, threads, cores in (("1 core", 1, "0"), (f"{os.cpu_count()} cores", 0, None)):
            ours, theirs = [], []
            for _ in range(3):
                ours.append(run(ours_cmd(threads, 3, ours_out), cores))
                theirs.append(run(pandas_cmd(3), cores))
            print(f"{label}: ours {min(ours) * 1e3:.1f} ms, pandas {min(theirs) * 1e3:.1f} ms, "
                  f"ratio {min(ours) / min(theirs):.2f}")
        print(f"load average at start {load:.1f}")
    return 1 if bad.any() else 0


if __name__ == "__main__":
    sys.exit(main())
