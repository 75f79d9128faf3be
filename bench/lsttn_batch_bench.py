"""Time and peak memory of the graph transformer's LSTTN supervised batches,
one build against another.

A PaperGraphTransformerForecaster("long_short_fusion") fit on a seeded
diffusion panel (weekly frequency, periodicity 24: patch width 1, seasonal
lag 24 patches), whose time is almost all supervised batches: each window's
tape is recorded, differentiated and dropped. The child reports the fit's
wall time and its peak resident memory (ru_maxrss); the forecasts of both
builds are compared to the bit.

Each build runs in its own process, rounds interleaved, minimum over rounds,
on 1 core (taskset -c $BENCH_CORE, default 0) and on all cores.

    python3 bench/lsttn_batch_bench.py BASE_PYTHONPATH NEW_PYTHONPATH [rounds]
"""

import hashlib
import json
import os
import subprocess
import sys

CORE = os.environ.get("BENCH_CORE", "0")
NODES, STEPS, LOOKBACK, HIDDEN = 16, 90, 48, 8
CONFIG = dict(lookback=LOOKBACK, hidden_size=HIDDEN, attention_heads=4, periodicity=24, recent_window=12,
              epochs=1, batch_size=32, learning_rate=0.01)

CHILD = r"""
import hashlib, json, resource, sys, time
import numpy as np
from ostrel import _native as nat
n, t, config = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])
rng = np.random.default_rng(7)
x = np.arange(t, dtype=float)[:, None]
target = 10.0 + 3.0 * np.sin(2 * np.pi * x / 24 + np.arange(n)[None, :]) + rng.normal(0, 0.3, (t, n))
indices = [j for i in range(n) for j in ((i + 1) % n, (i + n // 3 + 1) % n)]
frame = nat.GraphTemporalFrame.from_numpy(
    node_ids=[f"n{i}" for i in range(n)], timestamps=list(range(t)), target=target,
    indptr=list(range(0, 2 * n + 1, 2)), indices=indices, data=[1.0, 0.5] * n, horizon=3, frequency="weekly")
m = nat.PaperGraphTransformerForecaster("long_short_fusion", **config)
t0 = time.perf_counter()
m.fit(frame)
seconds = time.perf_counter() - t0
digest = hashlib.sha256(repr(m.predict(3)).encode() + m.to_json().encode()).hexdigest()
print(json.dumps({"fit_s": seconds, "peak_rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
                  "digest": digest}))
"""


def run(pythonpath, pin):
    prefix = ["taskset", "-c", CORE] if pin else []
    env = dict(os.environ, PYTHONPATH=pythonpath)
    out = subprocess.run(prefix + [sys.executable, "-c", CHILD, str(NODES), str(STEPS), json.dumps(CONFIG)],
                         capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise RuntimeError(out.stderr[-2000:])
    return json.loads(out.stdout)


def main():
    base, new = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    cores = os.cpu_count()
    print(f"LSTTN fit: {NODES} nodes x {STEPS} steps, {CONFIG}; load average {os.getloadavg()[0]:.1f}")
    for pin in (True, False):
        best = {}
        digests = set()
        for _ in range(rounds):
            for name, path in (("before", base), ("after", new)):
                r = run(path, pin)
                digests.add(r["digest"])
                t, rss = best.get(name, (float("inf"), float("inf")))
                best[name] = (min(t, r["fit_s"]), min(rss, r["peak_rss"]))
        label = "1 core" if pin else f"{cores} cores"
        (tb, rb), (ta, ra) = best["before"], best["after"]
        print(f"{label}: before {tb:.3f} s, peak RSS {rb / 2**20:.0f} MiB | after {ta:.3f} s, peak RSS "
              f"{ra / 2**20:.0f} MiB | time ratio after/before {ta / tb:.3f}, RSS ratio {ra / rb:.3f}; "
              f"{'identical forecasts and model' if len(digests) == 1 else 'RESULTS DIFFER'}; "
              f"load average {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
