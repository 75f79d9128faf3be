"""Speed of the deep model functions' JSON handling, each side in its own
process, rounds interleaved, the minimum of the rounds, on 1 core (taskset)
and on all cores:

  * reading 100,000 response rows and a 100,000 x 16 event feature matrix
    (ours: the readers the functions use, timed in C++ apart from any model
    work, through bench_deep_functions_driver) against json.loads of the same
    texts;
  * microseconds per call of deep_event_outcome_predict_value on 1 and 1,000
    rows against a trivial module function (model_manifest_json), and the
    share of a 1,000-row call spent on the Python side (argument matching,
    str conversions: the call minus the engine's own text-in, text-out
    function timed in C++), with the shares of JSON reading and writing and
    of the prediction.

    make bench JOBS=3
    python3 bench/deep_functions_bench.py [--rounds 5] [--rows 100000]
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
BUILD = ROOT / os.environ.get("OSTREL_BUILD", "build")
DRIVER = BUILD / "bench" / "bench_deep_functions_driver"
TMP = pathlib.Path(tempfile.mkdtemp(prefix="deep_functions_bench_"))

PEER = r"""
import json, sys, time
text = open(sys.argv[1], encoding="utf-8").read()
t0 = time.perf_counter(); rows = json.loads(text); t = time.perf_counter() - t0
print(json.dumps({"seconds": t, "rows": len(rows)}))
"""

CALLS = r"""
import json, sys, time
from ostrel import _native as n
artifact = open(sys.argv[1], encoding="utf-8").read()
one = open(sys.argv[2], encoding="utf-8").read()
many = open(sys.argv[3], encoding="utf-8").read()

def per_call(f, loops, repeats=7):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(loops):
            f()
        best = min(best, (time.perf_counter() - t0) / loops)
    return best

print(json.dumps({
    "trivial": per_call(n.model_manifest_json, 20000),
    "one": per_call(lambda: n.deep_event_outcome_predict_value(artifact, one), 5000),
    "many": per_call(lambda: n.deep_event_outcome_predict_value(artifact, many), 200),
}))
"""


def make_texts(n, rng):
    response = [{"features": [rng.gauss(0, 1) for _ in range(4)], "candidate_value": rng.uniform(0, 50),
                 "response": rng.gauss(1, 0.5), "group_id": f"g{i // 5}", "candidate_id": f"c{i % 5}"}
                for i in range(n)]
    matrix = [[rng.gauss(0, 1) for _ in range(16)] for _ in range(n)]
    paths = {"response": TMP / "response_rows.json", "matrix": TMP / "event_features.json"}
    paths["response"].write_text(json.dumps(response), encoding="utf-8")
    paths["matrix"].write_text(json.dumps(matrix), encoding="utf-8")
    return paths


def with_core(cmd, one_core):
    if one_core and shutil.which("taskset"):
        return ["taskset", "-c", "0"] + cmd
    return cmd


def run(cmd, one_core):
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    out = subprocess.run(with_core(cmd, one_core), check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(out)


def event_model(rng):
    sys.path.insert(0, str(BUILD / "python"))
    from ostrel import _native as n

    features = [[rng.gauss(0, 1) for _ in range(16)] for _ in range(2000)]
    labels = [1.0 if sum(r[:4]) > 0 else 0.0 for r in features]
    artifact = n.deep_event_outcome_fit_value(json.dumps(features), labels, "cpu")
    paths = {"artifact": TMP / "event_artifact.json", "one": TMP / "one_row.json", "many": TMP / "many_rows.json"}
    paths["artifact"].write_text(artifact, encoding="utf-8")
    paths["one"].write_text(json.dumps(features[:1]), encoding="utf-8")
    paths["many"].write_text(json.dumps(features[:1000]), encoding="utf-8")
    return paths


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--rows", type=int, default=100_000)
    args = ap.parse_args()
    rng = random.Random(11)
    texts = make_texts(args.rows, rng)
    model = event_model(rng)
    peer = TMP / "peer.py"
    peer.write_text(PEER)
    calls = TMP / "calls.py"
    calls.write_text(CALLS)
    for one_core in (True, False):
        label = "1 core" if one_core else f"all cores ({os.cpu_count()})"
        for mode, key in (("read_response_rows", "response"), ("read_matrix", "matrix")):
            ours, theirs = [], []
            for _ in range(args.rounds):
                ours.append(run([str(DRIVER), mode, str(texts[key]), "1"], one_core)["seconds"])
                theirs.append(run([sys.executable, str(peer), str(texts[key])], one_core)["seconds"])
            o, t = min(ours), min(theirs)
            print(f"{label:>16} {mode:<20} ours {o * 1e3:8.1f} ms   json.loads {t * 1e3:8.1f} ms   "
                  f"ratio {t / o:5.2f}x")
        call_runs, phase_runs = [], []
        for _ in range(args.rounds):
            call_runs.append(run([sys.executable, str(calls), str(model["artifact"]), str(model["one"]),
                                  str(model["many"])], one_core))
            phase_runs.append(run([str(DRIVER), "event_phases", str(model["artifact"]), str(model["many"]), "50"],
                                  one_core))
        best = {k: min(r[k] for r in call_runs) for k in call_runs[0]}
        phases = {k: min(r[k] for r in phase_runs) for k in phase_runs[0]}
        conversion = 1.0 - phases["text_call"] / best["many"]
        json_share = (phases["read_artifact"] + phases["read_matrix"] + phases["write"]) / best["many"]
        print(f"{label:>16} per call: trivial {best['trivial'] * 1e6:7.2f} us   predict 1 row "
              f"{best['one'] * 1e6:7.2f} us   predict 1000 rows {best['many'] * 1e6:8.1f} us")
        print(f"{label:>16} 1000 rows: Python conversion {conversion * 100:5.1f}% of the call; JSON read + write "
              f"{json_share * 100:5.1f}%, prediction {phases['predict'] / best['many'] * 100:5.1f}%")


if __name__ == "__main__":
    main()
