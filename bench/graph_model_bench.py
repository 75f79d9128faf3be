"""Speed of the graph transformer's JSON, shard-round reduction and
historical fits, through bench/cpp/lsttn_records_driver.cpp:

  to_json / from_json  a model of about 1,000,000 parameters (14,000 nodes)
                       against json.dumps / json.loads of the same document
  reduce               8 rounds of 3 x 150,000 shared values read from their
                       texts and averaged, against json.loads of the texts +
                       numpy.average of each member
  historical fits      200 one-step passes of a 50-node model, all cores
                       against 1 core (goal: at least 0.6 x cores faster)

Each side runs in its own process with its default settings, rounds
interleaved, minimum over the rounds, on 1 core (taskset -c 0) and on all
cores. Ratios are ours / peer in time (below 1: ours is faster).

    make bench && python3 bench/graph_model_bench.py [rounds]
"""
import json
import os
import random
import resource
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "build", "bench", "bench_lsttn_records_driver")
BASE = 12345

PEER_JSON = r"""
import json, sys, time
text = open(sys.argv[1], encoding="utf-8").read(); w = r = float("inf")
for _ in range(int(sys.argv[2])):
    t0 = time.perf_counter(); v = json.loads(text); r = min(r, time.perf_counter() - t0)
    t0 = time.perf_counter(); json.dumps(v, separators=(",", ":")); w = min(w, time.perf_counter() - t0)
print(w, r)
"""

PEER_REDUCE = r"""
import json, sys, time
import numpy as np
paths = sys.argv[2:]; texts = [open(p, encoding="utf-8").read() for p in paths]; best = float("inf")
for _ in range(int(sys.argv[1])):
    t0 = time.perf_counter()
    rounds = sorted((json.loads(t) for t in texts), key=lambda r: r["shard_id"])
    w = np.array([r["objective_weight"] for r in rounds])
    out = []
    for i in range(len(rounds[0]["shared"]["segments"])):
        for m in ("parameters", "first_moment", "second_moment"):
            out.append(np.average(np.array([r["shared"]["segments"][i][m] for r in rounds]), axis=0, weights=w))
    best = min(best, time.perf_counter() - t0)
print(best)
"""


def run(cmd, pin):
    prefix = ["taskset", "-c", "0"] if pin else []
    return subprocess.run(prefix + cmd, capture_output=True, text=True, check=True).stdout.split()


def write_rounds(tmp):
    rng = random.Random(2)
    paths = []
    for k in range(8):
        segments = [{"name": "s%d" % i, "parameters": [rng.uniform(-1, 1) for _ in range(30_000)],
                     "first_moment": [rng.uniform(-1, 1) for _ in range(30_000)],
                     "second_moment": [rng.random() for _ in range(30_000)]} for i in range(5)]
        shared = {"version": 2, "architecture_fingerprint": 1, "backbone_fingerprint": 2, "hidden": 16,
                  "attention_heads": 4, "periodicity": 24, "recent_window": 12, "context_window": 12,
                  "horizons": 3, "experts": 4, "graph_order": 2, "steps": 9, "target_mean": 0.0,
                  "target_scale": 1.0, "segments": segments}
        r = {"version": 1, "shard_id": "shard%d" % k, "objective_weight": 1.0 + k,
             "base_shared_hash": BASE, "shared": shared}
        p = os.path.join(tmp, "round%d.json" % k)
        with open(p, "w") as f:
            json.dump(r, f, separators=(",", ":"))
        paths.append(p)
    return paths


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    cores = os.cpu_count()
    with tempfile.TemporaryDirectory() as tmp:
        big = os.path.join(tmp, "big.json")
        subprocess.run([DRIVER, "model", "14000", "6", "gated_graph_temporal", "1", big], check=True,
                       capture_output=True)
        params = len(json.load(open(big))["trainable_state"]["parameters"])
        hist = os.path.join(tmp, "hist.json")
        subprocess.run([DRIVER, "model", "50", "204", "gated_graph_temporal", "2", hist], check=True,
                       capture_output=True)
        paths = write_rounds(tmp)
        for pin in (True, False):
            label = "1 core" if pin else f"{cores} cores"
            best = {}
            for _ in range(rounds):
                w, r = map(float, run([DRIVER, "bench-json", big, "1"], pin))
                pw, pr = map(float, run([sys.executable, "-c", PEER_JSON, big, "1"], pin))
                red = float(run([DRIVER, "bench-reduce", "1", str(BASE), *paths], pin)[0])
                pred = float(run([sys.executable, "-c", PEER_REDUCE, "1", *paths], pin)[0])
                for key, value in (("to_json", w), ("from_json", r), ("peer_to", pw), ("peer_from", pr),
                                   ("reduce", red), ("peer_reduce", pred)):
                    best[key] = min(best.get(key, float("inf")), value)
            print(f"{label}: model of {params} parameters")
            print(f"  to_json   {best['to_json'] * 1e3:8.1f} ms | json.dumps {best['peer_to'] * 1e3:8.1f} ms "
                  f"(ratio {best['to_json'] / best['peer_to']:.2f})")
            print(f"  from_json {best['from_json'] * 1e3:8.1f} ms | json.loads {best['peer_from'] * 1e3:8.1f} ms "
                  f"(ratio {best['from_json'] / best['peer_from']:.2f})")
            print(f"  reduce 8  {best['reduce'] * 1e3:8.1f} ms | json.loads + numpy.average "
                  f"{best['peer_reduce'] * 1e3:8.1f} ms (ratio {best['reduce'] / best['peer_reduce']:.2f})")
        # CPU time of the driver too: on a loaded machine the wall-clock ratio
        # shows the cores it got, the CPU times whether the parallel passes cost more.
        def cpu():
            r = resource.getrusage(resource.RUSAGE_CHILDREN)
            return r.ru_utime + r.ru_stime
        one = many = float("inf")
        cpu_one = cpu_many = 0.0
        for _ in range(rounds):
            t = cpu()
            one = min(one, float(run([DRIVER, "bench-history", hist, "5"], True)[0]))
            cpu_one += cpu() - t
            t = cpu()
            many = min(many, float(run([DRIVER, "bench-history", hist, "5"], False)[0]))
            cpu_many += cpu() - t
        print(f"historical fits, 200 passes of 50 nodes: 1 core {one * 1e3:.1f} ms, {cores} cores "
              f"{many * 1e3:.1f} ms: {one / many:.2f}x faster (goal {0.6 * cores:.1f}x); CPU time "
              f"{cpu_one:.2f} s on 1 core vs {cpu_many:.2f} s on all; load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
