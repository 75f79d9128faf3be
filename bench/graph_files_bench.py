"""Speed of the graph model files against json and orjson, on a seeded DCRNN
record of 200 nodes x 20,000 steps (about 80 MB of compact text):

  save       the pretty model file (ours: save_graph_model_json, atomic;
             json: json.dump(indent=2) to a file; orjson: dumps(OPT_INDENT_2)
             written to a file)
  load       reading that file back into the record / Python objects
  to_json    the compact text (json.dumps(separators=(",", ":")), orjson.dumps)
  from_json  reading the compact text

Each library runs in its own process with its default settings, rounds
interleaved, minimum of the rounds, on 1 core (taskset -c 0) and on all
cores. Prints MB/s (of the text written or read) and the ratio ours / peer.

    make bench && bench/setup && bench/.venv/bin/python bench/graph_files_bench.py [rounds]
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "build", "bench", "bench_graph_files_driver")
NODES, STEPS = 200, 20_000

PEER = r"""
import json, sys, time
lib, text_path, file_path, out_dir = sys.argv[1:5]
with open(text_path, encoding="utf-8") as f:
    text = f.read()
value = json.loads(text)
res = {}
if lib == "orjson":
    import orjson
    t0 = time.perf_counter()
    data = orjson.dumps(value, option=orjson.OPT_INDENT_2)
    with open(out_dir + "/peer.json", "wb") as f:
        f.write(data)
    res["save"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    with open(file_path, "rb") as f:
        orjson.loads(f.read())
    res["load"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    s = orjson.dumps(value)
    res["to_json"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    orjson.loads(text)
    res["from_json"] = time.perf_counter() - t0
else:
    t0 = time.perf_counter()
    with open(out_dir + "/peer.json", "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2, ensure_ascii=False)
    res["save"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    with open(file_path, encoding="utf-8") as f:
        json.load(f)
    res["load"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    s = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    res["to_json"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    json.loads(text)
    res["from_json"] = time.perf_counter() - t0
for k, v in res.items():
    print(k, v)
"""

OPS = ("save", "load", "to_json", "from_json")


def parse(out):
    res = {}
    for line in out.splitlines():
        k, v = line.split()
        res[k] = float(v)
    return res


def run(cmd, one_core):
    if one_core:
        cmd = ["taskset", "-c", "0"] + cmd
    return parse(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with tempfile.TemporaryDirectory() as tmp:
        base = os.path.join(tmp, "g")
        subprocess.run([DRIVER, "gen", str(NODES), str(STEPS), "7", base], check=True)
        for kind in ("gwn", "delay"):
            for ext in ("json", "txt", "bin"):
                os.remove(f"{base}.{kind}.{ext}")
        text_path, file_path = base + ".dcrnn.txt", base + ".dcrnn.json"
        text_mb = os.path.getsize(text_path) / 1e6
        file_mb = os.path.getsize(file_path) / 1e6
        size = {"save": file_mb, "load": file_mb, "to_json": text_mb, "from_json": text_mb}
        print(f"DCRNN record {NODES} nodes x {STEPS} steps: file {file_mb:.1f} MB, text {text_mb:.1f} MB")
        for one_core in (True, False):
            best = {lib: {op: float("inf") for op in OPS} for lib in ("ostrel", "orjson", "json")}
            for _ in range(rounds):
                ours = run([DRIVER, "bench", str(NODES), str(STEPS), "1", tmp], one_core)
                for op in OPS:
                    best["ostrel"][op] = min(best["ostrel"][op], ours[op])
                for lib in ("orjson", "json"):
                    peer = run([sys.executable, "-c", PEER, lib, text_path, file_path, tmp], one_core)
                    for op in OPS:
                        best[lib][op] = min(best[lib][op], peer[op])
            print(f"\n{'1 core' if one_core else 'all cores'} (MB/s, minimum of {rounds} rounds)")
            print(f"{'op':10s} {'ostrel':>9s} {'orjson':>9s} {'json':>9s} {'x orjson':>9s} {'x json':>9s}")
            for op in OPS:
                mbs = {lib: size[op] / best[lib][op] for lib in best}
                print(f"{op:10s} {mbs['ostrel']:9.1f} {mbs['orjson']:9.1f} {mbs['json']:9.1f} "
                      f"{mbs['ostrel'] / mbs['orjson']:9.2f} {mbs['ostrel'] / mbs['json']:9.2f}")


if __name__ == "__main__":
    main()
