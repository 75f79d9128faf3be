"""Speed of the graph transformer's shard files, through
bench/cpp/graph_shard_files_driver.cpp and bench/cpp/lsttn_records_driver.cpp:

  shard pair  save_shard_pair and load_shard_pair of a model of about
              2,000,000 parameters (20,000 nodes; about 130 MB of compact
              text in the local and shared files), against json and orjson
              writing the same two documents (dumps, three files written)
              and reading them back (two files read, loads);
  reduce      reduce_shard_rounds of 8 round texts of 5 x 30,000 shared
              values (parse, weighted mean, text of the result), against
              orjson.loads of the texts + numpy weighted mean in shard-id
              order + orjson.dumps of the result.

Each side runs in its own process with its default settings, rounds
interleaved, minimum over the rounds, on 1 core (taskset -c 0) and on all
cores. Ratios are ours / peer in time (below 1: ours is faster).

    make bench && bench/.venv/bin/python bench/graph_shard_files_bench.py [rounds]
"""
import os
import subprocess
import sys
import tempfile

from graph_model_bench import BASE, write_rounds

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = os.path.join(HERE, "..", "build", "bench", "bench_graph_shard_files_driver")
RECORDS = os.path.join(HERE, "..", "build", "bench", "bench_lsttn_records_driver")
NODES = 20_000

PEER_PAIR = r"""
import sys, time
lib, local, shared, out = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
if lib == "orjson":
    import orjson
    loads, dumps = orjson.loads, orjson.dumps
else:
    import json
    loads, dumps = json.loads, lambda v: json.dumps(v, separators=(",", ":")).encode()
docs = [loads(open(p, "rb").read()) for p in (local, shared)]
t0 = time.perf_counter()
texts = [dumps(d) for d in docs] + [dumps({"version": 1, "local_hash": 1, "shared_hash": 2})]
for k, t in enumerate(texts):
    with open(f"{out}.{k}", "wb") as f:
        f.write(t)
save = time.perf_counter() - t0
t0 = time.perf_counter()
for k in range(2):
    with open(f"{out}.{k}", "rb") as f:
        loads(f.read())
load = time.perf_counter() - t0
print(save, load)
"""

PEER_REDUCE = r"""
import sys, time
import numpy as np
import orjson
texts = [open(p, "rb").read() for p in sys.argv[1:]]
t0 = time.perf_counter()
rounds = sorted((orjson.loads(t) for t in texts), key=lambda r: r["shard_id"].encode())
w = np.array([r["objective_weight"] for r in rounds])
out = dict(rounds[0]["shared"])
segments = []
for i, seg in enumerate(out["segments"]):
    seg = dict(seg)
    for m in ("parameters", "first_moment", "second_moment"):
        x = np.array([r["shared"]["segments"][i][m] for r in rounds])
        seg[m] = (x * w[:, None] / w.sum()).sum(axis=0).tolist()
    segments.append(seg)
out["segments"] = segments
orjson.dumps(out)
print(time.perf_counter() - t0)
"""


def run(cmd, pin):
    prefix = ["taskset", "-c", "0"] if pin else []
    return subprocess.run(prefix + cmd, capture_output=True, text=True, check=True).stdout.split()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    cores = os.cpu_count()
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([FILES, "pair", tmp, str(NODES)], check=True)
        local, shared = os.path.join(tmp, "pair.local"), os.path.join(tmp, "pair.shared")
        size = (os.path.getsize(local) + os.path.getsize(shared)) / 1e6
        paths = write_rounds(tmp)
        for pin in (True, False):
            label = "1 core" if pin else f"{cores} cores"
            best = {}
            for _ in range(rounds):
                save, load, params = run([FILES, "bench-pair", str(NODES), "1", tmp], pin)
                got = {"save": float(save), "load": float(load)}
                for lib in ("json", "orjson"):
                    s, l = run([sys.executable, "-c", PEER_PAIR, lib, local, shared, os.path.join(tmp, "peer")], pin)
                    got[f"{lib}_save"], got[f"{lib}_load"] = float(s), float(l)
                got["reduce"] = float(run([RECORDS, "bench-reduce", "1", str(BASE), *paths], pin)[0])
                got["peer_reduce"] = float(run([sys.executable, "-c", PEER_REDUCE, *paths], pin)[0])
                for key, value in got.items():
                    best[key] = min(best.get(key, float("inf")), value)
            print(f"{label}: shard pair of {params} parameters ({size:.0f} MB of text)")
            for op in ("save", "load"):
                print(f"  {op:5} {best[op] * 1e3:8.1f} ms | json {best['json_' + op] * 1e3:8.1f} ms "
                      f"(ratio {best[op] / best['json_' + op]:.2f}) | orjson {best['orjson_' + op] * 1e3:8.1f} ms "
                      f"(ratio {best[op] / best['orjson_' + op]:.2f})")
            print(f"  reduce 8 rounds {best['reduce'] * 1e3:8.1f} ms | orjson + numpy "
                  f"{best['peer_reduce'] * 1e3:8.1f} ms (ratio {best['reduce'] / best['peer_reduce']:.2f})")
        print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
