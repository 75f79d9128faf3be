"""Speed of the deep model row texts against CPython's json module on the
same texts, each in its own process, rounds interleaved, the minimum of the
rounds, on 1 core (taskset) and on all cores:

  * reading a 200,000-row directional-pair rows text (8 features) into
    typed rows (ours) against json.loads into dicts;
  * writing 200,000 response output rows (ours) against json.dumps of the
    same rows as dicts.

    make bench JOBS=3
    python3 bench/deep_records_bench.py [--rounds 5] [--rows 200000]
"""

import argparse
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
DRIVER = ROOT / os.environ.get("OSTREL_BUILD", "build") / "bench" / "bench_deep_records_driver"
TMP = pathlib.Path(tempfile.mkdtemp(prefix="deep_records_bench_"))

PEER = r"""
import json, sys, time
mode, path = sys.argv[1], sys.argv[2]
text = open(path, encoding="utf-8").read()
if mode == "read_pair_rows":
    t0 = time.perf_counter(); rows = json.loads(text); t = time.perf_counter() - t0
else:
    rows = json.loads(text)
    t0 = time.perf_counter(); out = json.dumps(rows); t = time.perf_counter() - t0
print(json.dumps({"seconds": t, "rows": len(rows)}))
"""


def make_texts(n, rng):
    pairs = [{"source_id": f"s{rng.randrange(2000)}", "target_id": f"t{rng.randrange(2000)}",
              "timestamp": 1_700_000_000 + i * 60, "features": [rng.gauss(0, 1) for _ in range(8)],
              "target": rng.gauss(10, 3)} for i in range(n)]
    outputs = [{"group_id": f"g{i // 4}", "candidate_id": f"c{i % 4}", "candidate_value": rng.uniform(0, 100),
                "response_score": rng.gauss(0, 2), "response_probability": None, "calibrated_probability": None}
               for i in range(n)]
    pair_path, out_path = TMP / "pair_rows.json", TMP / "response_outputs.json"
    pair_path.write_text(json.dumps(pairs), encoding="utf-8")
    out_path.write_text(json.dumps(outputs), encoding="utf-8")
    return pair_path, out_path


def run(cmd, one_core):
    if one_core and shutil.which("taskset"):
        cmd = ["taskset", "-c", "0"] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out)["seconds"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--rows", type=int, default=200_000)
    args = ap.parse_args()
    pair_path, out_path = make_texts(args.rows, random.Random(7))
    peer = TMP / "peer.py"
    peer.write_text(PEER)
    cases = [("read_pair_rows", pair_path, "json.loads"), ("write_response_rows", out_path, "json.dumps")]
    for one_core in (True, False):
        label = "1 core" if one_core else f"all cores ({os.cpu_count()})"
        for mode, path, peer_name in cases:
            ours, theirs = [], []
            for _ in range(args.rounds):
                ours.append(run([str(DRIVER), mode, str(path), "1"], one_core))
                theirs.append(run([sys.executable, str(peer), mode, str(path)], one_core))
            o, t = min(ours), min(theirs)
            print(f"{label:>16} {mode:<20} ours {o * 1e3:8.1f} ms   {peer_name} {t * 1e3:8.1f} ms   "
                  f"ratio {t / o:5.2f}x")


if __name__ == "__main__":
    main()
