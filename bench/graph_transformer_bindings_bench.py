"""The graph transformer's Python surface against what a user would write
without it.

1. reduce_shard_rounds of 4 round texts of 10^6 shared parameters each
   (with both optimiser moments) against json.loads of the same texts plus
   numpy.average of every segment's parameters and moments. Each side runs
   in its own process, rounds interleaved, minimum of several runs, on one
   core (taskset) and on all cores.
2. predict(12) per call on a fitted tiny model, and the share of the call
   that converting the [12][N] result costs (estimated by ndarray.tolist of
   the same rows).

Run after `make build`:
  PYTHONPATH=build/python python3 bench/graph_transformer_bindings_bench.py
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import timeit

import numpy as np

ROUNDS = 4
PARAMETERS = 1_000_000
SEGMENTS = ["temporal_attention", "graph_mixing", "experts", "head_shared", "patch_encoder"]


def round_text(shard, rng):
    sizes = np.full(len(SEGMENTS), PARAMETERS // len(SEGMENTS))
    sizes[-1] += PARAMETERS - sizes.sum()
    segments = [dict(name=name, parameters=rng.standard_normal(k).tolist(),
                     first_moment=rng.standard_normal(k).tolist(),
                     second_moment=np.abs(rng.standard_normal(k)).tolist()) for name, k in zip(SEGMENTS, sizes)]
    shared = dict(version=2, architecture_fingerprint=11, backbone_fingerprint=12, hidden=16, attention_heads=4,
                  periodicity=24, recent_window=12, context_window=12, horizons=1, experts=4, graph_order=2, steps=5,
                  target_mean=0.5, target_scale=2.0, segments=segments)
    return json.dumps(dict(version=1, shard_id=f"shard-{shard}", objective_weight=1.0 + shard, base_shared_hash=0,
                           shared=shared), separators=(",", ":"))


def worker(side, folder, repeat):
    texts = [open(os.path.join(folder, f"r{i}.json")).read() for i in range(ROUNDS)]
    if side == "ostrel":
        from ostrel import _native as nat

        def run():
            return nat.PaperGraphTransformerForecaster.reduce_shard_rounds(texts, 0)
    else:
        def run():
            docs = [json.loads(t) for t in texts]
            w = np.array([d["objective_weight"] for d in docs])
            out = []
            for k in range(len(docs[0]["shared"]["segments"])):
                seg = {}
                for key in ("parameters", "first_moment", "second_moment"):
                    seg[key] = np.average(np.array([d["shared"]["segments"][k][key] for d in docs]), axis=0, weights=w)
                out.append(seg)
            return out
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - t0)
    print(best)


def reduce_bench():
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as folder:
        for i in range(ROUNDS):
            with open(os.path.join(folder, f"r{i}.json"), "w") as f:
                f.write(round_text(i, rng))
        size = sum(os.path.getsize(os.path.join(folder, f"r{i}.json")) for i in range(ROUNDS))
        print(f"reduce_shard_rounds: {ROUNDS} rounds of {PARAMETERS} parameters ({size / 1e6:.0f} MB of text)")
        for label, pin in (("1 core", ["taskset", "-c", "0"]), (f"{os.cpu_count()} cores", [])):
            best = {"ostrel": float("inf"), "peer": float("inf")}
            for _ in range(3):  # interleaved rounds, each in a fresh process
                for side in best:
                    out = subprocess.run(pin + [sys.executable, __file__, "--worker", side, folder, "2"],
                                         capture_output=True, text=True, check=True)
                    best[side] = min(best[side], float(out.stdout.strip()))
            print(f"  {label}: ostrel {best['ostrel']:.2f} s, json.loads + numpy.average {best['peer']:.2f} s, "
                  f"ratio {best['ostrel'] / best['peer']:.2f}")


def predict_bench():
    from ostrel import _native as nat

    n, t = 8, 100
    x = np.arange(t, dtype=float)[:, None]
    target = 10 + np.sin(0.3 * x + np.arange(n)[None, :])
    frame = nat.GraphTemporalFrame.from_numpy([f"n{i}" for i in range(n)], list(range(t)), target,
                                              list(range(n + 1)), [(i + 1) % n for i in range(n)], [1.0] * n, 3, "h")
    m = nat.PaperGraphTransformerForecaster("gated_graph_temporal", lookback=6, recent_window=6, hidden_size=8,
                                            attention_heads=2, epochs=1)
    m.fit(frame)
    rows = np.asarray(m.predict(12))

    def best(f, number, repeat=5):
        return min(timeit.repeat(f, number=number, repeat=repeat)) / number

    call = best(lambda: m.predict(12), 50)
    conversion = best(lambda: rows.tolist(), 2000)
    print(f"predict(12) on N={n}: {call * 1e6:.0f} us per call; converting the rows ~{conversion * 1e6:.1f} us "
          f"({conversion / call:.1%} of the call)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        print(f"load average {os.getloadavg()[0]:.1f}")
        reduce_bench()
        predict_bench()
