"""Cross-check of the graph transformer's shard files and the graph backtest
report, through bench/cpp/graph_shard_files_driver.cpp, the shard worker of
the tests (tests/cpp/graph_st/drivers/shard_worker.cpp) and the reduction
of bench/cpp/lsttn_records_driver.cpp:

  * three shard processes trained for two rounds: every round, shared, manifest,
    local and model text is accepted by json.loads; round 1 starts from no
    shared file (base hash 0), round 2's base hash and the manifests' two
    hashes equal CPython's hash() (PYTHONHASHSEED=0) of the 8-byte
    little-endian length followed by the file's bytes, exactly;
  * each reduced shared state equals the objective-weighted mean taken in
    Python over the rounds in shard-id byte order, term by term
    (x * w / W), exactly, with every other member the first round's;
  * the backtest report of random forecasts on a random directed graph
    equals NumPy's MAE, RMSE and WAPE by step and by node and the hop
    distance residuals of scipy.sparse.csgraph.shortest_path(unweighted=True),
    to 1e-12.

    make bench && bench/.venv/bin/python bench/graph_shard_files_check.py
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import shortest_path

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "build", "bench", "bench_graph_shard_files_driver")
RECORDS = os.path.join(HERE, "..", "build", "bench", "bench_lsttn_records_driver")
WORKER = os.path.join(HERE, "..", "build", "tests", "cpp", "ostrel_graph_shard_worker")
MASK = (1 << 64) - 1


def driver(*args, stdin=None):
    return subprocess.run([DRIVER, *map(str, args)], input=stdin, capture_output=True, text=True,
                          check=True).stdout


def cpython_content_hashes(blobs):
    """hash() of length-prefixed blobs in a child with PYTHONHASHSEED=0."""
    code = ("import sys, json\n"
            "print(json.dumps([hash(bytes.fromhex(h)) & ((1 << 64) - 1) for h in json.load(sys.stdin)]))\n")
    env = dict(os.environ, PYTHONHASHSEED="0")
    payload = json.dumps([(struct.pack("<Q", len(b)) + b).hex() for b in blobs])
    out = subprocess.run([sys.executable, "-c", code], input=payload, capture_output=True, text=True, env=env,
                         check=True).stdout
    return json.loads(out)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def reduced_mean_failures(label, round_texts, reduced_text):
    """The reduced text against the ordered Python mean of the rounds."""
    failures = []
    order = sorted((json.loads(t) for t in round_texts), key=lambda x: x["shard_id"].encode())
    total = 0.0
    for x in order:
        total += x["objective_weight"]
    got = json.loads(reduced_text)
    first = order[0]["shared"]
    for key, value in first.items():
        if key != "segments" and got[key] != value:
            failures.append(f"{label}: reduced {key} is not the first round's")
    values = 0
    for i, seg in enumerate(got["segments"]):
        if seg["name"] != first["segments"][i]["name"]:
            failures.append(f"{label}: segment {i} name")
        for member in ("parameters", "first_moment", "second_moment"):
            for j, v in enumerate(seg[member]):
                acc = None
                for x in order:
                    term = x["shared"]["segments"][i][member][j] * x["objective_weight"] / total
                    acc = term if acc is None else acc + term
                values += 1
                if v != acc:
                    failures.append(f"{label}: {seg['name']} {member}[{j}] {v!r} != {acc!r}")
                    break
    print(f"{label}: {len(order)} shards, {values} reduced values equal the ordered Python mean exactly")
    return failures


def check_files(tmp, failures):
    texts = {}
    for r in (1, 2):
        workers = [subprocess.Popen([WORKER, tmp, str(k), str(r)], stderr=subprocess.DEVNULL) for k in range(3)]
        if any(w.wait() != 0 for w in workers):
            failures.append(f"a shard worker failed in round {r}")
            return
        rounds = [read(os.path.join(tmp, f"w{k}.round")) for k in range(3)]
        base = 0 if r == 1 else cpython_content_hashes([read(os.path.join(tmp, "shared.json"))])[0]
        for k, t in enumerate(rounds):
            texts[f"round {r} of w{k}"] = t
            if json.loads(t)["base_shared_hash"] != base:
                failures.append(f"round {r}: base hash of w{k} is not CPython's hash of the shared file")
        reduced = subprocess.run([RECORDS, "reduce", str(base)] + [os.path.join(tmp, f"w{k}.round") for k in range(3)],
                                 capture_output=True, check=True).stdout.rstrip(b"\n")
        texts[f"reduced {r}"] = reduced
        failures += reduced_mean_failures(f"round {r}", rounds, reduced)
        with open(os.path.join(tmp, "shared.json"), "wb") as f:
            f.write(reduced)
    subprocess.run([DRIVER, "pair", tmp, "50"], check=True)
    for name in ["pair.local", "pair.shared", "pair.manifest", "local.json", "model.json"] + [
            f"w{k}.{ext}" for k in range(3) for ext in ("local", "shared", "manifest")]:
        texts[name] = read(os.path.join(tmp, name))
    for name, t in texts.items():
        try:
            json.loads(t)
        except ValueError as e:
            failures.append(f"json.loads refuses {name}: {e}")
    pairs = ["pair"] + [f"w{k}" for k in range(3)]
    hashes = cpython_content_hashes([texts[f"{p}.{ext}"] for p in pairs for ext in ("local", "shared")])
    for i, p in enumerate(pairs):
        m = json.loads(texts[f"{p}.manifest"])
        if (m["version"], m["local_hash"], m["shared_hash"]) != (1, hashes[2 * i], hashes[2 * i + 1]):
            failures.append(f"{p} manifest hashes are not CPython's: {m}")
    print(f"hashes: round bases and {2 * len(pairs)} manifest hashes equal CPython hash(); "
          f"{len(texts)} texts accepted by json.loads")


def check_backtest(failures):
    rng = np.random.default_rng(7)
    n, h = 30, 4
    forecast = rng.normal(10, 3, (h, n))
    actual = rng.normal(10, 3, (h, n))
    actual[:, 5] = 0.0  # a node whose actuals are all zero: wape 0.0
    indptr, indices = [0], []
    for i in range(n):
        targets = sorted(set(int(t) for t in rng.choice(n, size=rng.integers(0, 3), replace=True)) - {i})
        indices += targets
        indptr.append(len(indices))
    data = [1.0] * len(indices)
    ids = [f"n{i}" for i in range(n)]
    doc = {"forecast": forecast.tolist(), "actual": actual.tolist(), "node_ids": ids, "indptr": indptr,
           "indices": indices, "data": data}
    report = json.loads(driver("backtest", stdin=json.dumps(doc)))
    err = forecast - actual

    def close(a, b):
        return abs(a - b) <= 1e-12 * max(1.0, abs(b))

    def wape(e, a):
        d = np.sum(np.abs(a))
        return float(np.sum(np.abs(e)) / d) if d > 0 else 0.0

    for k, row in enumerate(report["by_horizon"]):
        ref = (k + 1, np.mean(np.abs(err[k])), np.sqrt(np.mean(err[k] ** 2)), wape(err[k], actual[k]))
        if row["horizon"] != ref[0] or not all(close(row[m], v) for m, v in zip(("mae", "rmse", "wape"), ref[1:])):
            failures.append(f"by_horizon {k}: {row} vs {ref}")
    for i, row in enumerate(report["by_node"]):
        ref = (np.mean(np.abs(err[:, i])), np.sqrt(np.mean(err[:, i] ** 2)), wape(err[:, i], actual[:, i]))
        if row["node_id"] != ids[i] or not all(close(row[m], v) for m, v in zip(("mae", "rmse", "wape"), ref)):
            failures.append(f"by_node {i}: {row} vs {ref}")
    if report["by_node"][5]["wape"] != 0.0:
        failures.append("all-zero actuals: wape is not 0.0")
    graph = csr_matrix((data, indices, indptr), shape=(n, n))
    dist = shortest_path(graph, directed=True, unweighted=True)
    node_abs = np.sum(np.abs(err), axis=0)
    sums, counts = {}, {}
    for s in range(n):
        for t in range(n):
            if np.isfinite(dist[s, t]):
                d = int(dist[s, t])
                sums[d] = sums.get(d, 0.0) + node_abs[t]
                counts[d] = counts.get(d, 0) + h
    rows = report["graph_distance_residuals"]
    if [r["distance"] for r in rows] != sorted(counts):
        failures.append(f"distances {[r['distance'] for r in rows]} vs {sorted(counts)}")
    for r in rows:
        d = r["distance"]
        if d in counts and (r["count"] != counts[d] or not close(r["mean_abs_residual"], sums[d] / counts[d])):
            failures.append(f"distance {d}: {r} vs {sums[d] / counts[d]}, {counts[d]}")
    print(f"backtest: {h} steps, {n} nodes, {len(rows)} hop distances agree with NumPy and SciPy to 1e-12")


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        check_files(tmp, failures)
    check_backtest(failures)
    for f in failures[:20]:
        print("FAIL", f)
    print("all checks passed" if not failures else f"{len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
