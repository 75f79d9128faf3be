"""Cross-check of what a fitted graph transformer offers after its fit,
through bench/cpp/lsttn_records_driver.cpp, against NumPy and CPython:

  * reduce_shard_rounds of 8 rounds written here by json.dumps: every value
    equals the NumPy weighted mean x * w / W summed in shard-id order, bit
    for bit, and the text is byte-identical for any input order;
  * warm start: moments, step counters, the shard-data fingerprint and the
    state's normalisation reset, every other member of the text unchanged;
  * edge diagnostics and memory telemetry of a seeded model recomputed with
    NumPy from its JSON text (layout offsets from the driver);
  * parameter inventory hashes: CPython hash() (PYTHONHASHSEED=0) of the
    little-endian bit patterns of each row's values, the rows cut from the
    flat vector in layout order (shared and local stretches interleaved);
  * conformal radius and coverage by step against a NumPy rank reference,
    and on the seeded diffusion panel (graph_st_panel.py, standardised):
    medians from the forward pass at 20 calibration origins, then the test
    coverage at 20 later origins within 5 points of 1 - alpha for alpha 0.1
    and 0.2 (the state is a seeded draw: the guarantee holds for any median
    whose errors are exchangeable across origins);
  * to_json(from_json(t)) == t byte for byte.

    make bench && python3 bench/graph_model_check.py
"""
import json
import math
import os
import random
import struct
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "build", "bench", "bench_lsttn_records_driver")
BASE = 987654321987654321


def driver(*args):
    return subprocess.run([DRIVER, *map(str, args)], capture_output=True, text=True, check=True).stdout


def check_reduction(tmp, failures):
    rng = random.Random(5)
    lengths = [7, 130, 1, 64, 33]
    ids = ["shard-%d" % i for i in (3, 10, 1, 7, 2, 22, 5, 0)]
    rounds = []
    for sid in ids:
        segments = []
        for i, n in enumerate(lengths):
            segments.append({"name": "seg%d" % i, "parameters": [rng.uniform(-3, 3) for _ in range(n)],
                             "first_moment": [rng.uniform(-1, 1) for _ in range(n)],
                             "second_moment": [rng.random() * 1e-3 for _ in range(n)]})
        shared = {"version": 2, "architecture_fingerprint": 18446744073709551615, "backbone_fingerprint": 5,
                  "hidden": 16, "attention_heads": 4, "periodicity": 24, "recent_window": 12, "context_window": 12,
                  "horizons": 3, "experts": 4, "graph_order": 2, "steps": rng.randint(0, 999),
                  "target_mean": rng.random(), "target_scale": 1.0 + rng.random(), "segments": segments}
        rounds.append({"version": 1, "shard_id": sid, "objective_weight": rng.uniform(0.1, 5.0),
                       "base_shared_hash": BASE, "shared": shared})
    paths = []
    for k, r in enumerate(rounds):
        p = os.path.join(tmp, "round%d.json" % k)
        with open(p, "w", encoding="utf-8") as f:
            json.dump(r, f)
        paths.append(p)
    text = driver("reduce", BASE, *paths).rstrip("\n")
    shuffled = paths[:]
    random.Random(1).shuffle(shuffled)
    if driver("reduce", BASE, *shuffled).rstrip("\n") != text:
        failures.append("reduction text depends on the input order")
    got = json.loads(text)
    order = sorted(rounds, key=lambda r: r["shard_id"].encode())
    total = 0.0
    for r in order:
        total += r["objective_weight"]
    ref = order[0]["shared"]
    for key in ("steps", "target_mean", "target_scale", "architecture_fingerprint"):
        if got[key] != ref[key]:
            failures.append(f"reduced {key} is not the reference's")
    for i in range(len(lengths)):
        for member in ("parameters", "first_moment", "second_moment"):
            acc = None
            for r in order:
                x = np.array(r["shared"]["segments"][i][member], dtype=np.float64)
                term = x * r["objective_weight"] / total
                acc = term if acc is None else acc + term
            ours = np.array(got["segments"][i][member], dtype=np.float64)
            if not np.array_equal(ours.view(np.uint64), acc.view(np.uint64)):
                failures.append(f"segment {i} {member}: not the NumPy weighted mean bit for bit")
    print(f"reduction: {len(rounds)} rounds, {sum(lengths)} values x 3, bit-exact, order-independent")


def cpython_hashes(blobs):
    code = ("import sys, json\n"
            "print(json.dumps([hash(bytes.fromhex(h)) & ((1 << 64) - 1) for h in json.load(sys.stdin)]))\n")
    env = dict(os.environ, PYTHONHASHSEED="0")
    out = subprocess.run([sys.executable, "-c", code], input=json.dumps([b.hex() for b in blobs]),
                         capture_output=True, text=True, env=env, check=True).stdout
    return json.loads(out)


def check_reports(tmp, failures):
    path = os.path.join(tmp, "model.json")
    o20, o21, o30 = map(int, driver("model", 7, 30, "gated_graph_temporal", 11, path).split())
    with open(path, encoding="utf-8") as f:
        model_text = f.read()
    lines = driver("reports", path).split("\n")
    if lines[0] != model_text:
        failures.append("to_json(from_json(t)) differs from t")
    edges, telemetry, inventory = json.loads(lines[1]), json.loads(lines[2]), json.loads(lines[3])
    m = json.loads(model_text)
    s = m["trainable_state"]
    params = np.array(s["parameters"])
    n, h, z = s["nodes"], s["hidden"], s["horizons"]
    adj = m["adjacency"]
    indptr, indices, data = adj["indptr"], np.array(adj["indices"]), np.array(adj["data"])

    # Edge diagnostics.
    source_total = np.zeros(n)
    np.add.at(source_total, indices, np.abs(data))
    sens = [float(np.sum(np.abs(params[o30 + k * (h + 1): o30 + k * (h + 1) + h + 1]))) for k in range(z)]
    want = []
    for j in range(n):
        if not m["owner_mask"][j]:
            continue
        ks = range(indptr[j], indptr[j + 1])
        row_total = max(float(np.sum(np.abs(data[indptr[j]:indptr[j + 1]]))), 1e-12)
        logits = [max(0.0, float(np.dot(params[o20 + 10 * j: o20 + 10 * j + 10],
                                        params[o21 + 10 * indices[k]: o21 + 10 * indices[k] + 10])))
                  for k in ks]
        top = max(logits) if logits else 0.0
        denom = max(sum(math.exp(l - top) for l in logits), 1e-12)
        for k, l in zip(ks, logits):
            want.append((int(indices[k]), j, data[k], data[k] / row_total,
                         data[k] / max(source_total[indices[k]], 1e-12), l, math.exp(l - top) / denom))
    if len(want) != len(edges):
        failures.append(f"edge rows {len(edges)} != {len(want)}")
    keys = ["source", "target", "structural_prior", "forward_diffusion", "backward_diffusion",
            "learned_adaptive_contribution", "normalized_attention"]
    for row, ref in zip(edges, want):
        for key, value in zip(keys, ref):
            if not math.isclose(row[key], value, rel_tol=1e-12, abs_tol=1e-15):
                failures.append(f"edge {row['source']}->{row['target']} {key}: {row[key]} != {value}")
        if not np.allclose(row["horizon_sensitivity"], sens, rtol=1e-13, atol=0):
            failures.append("horizon sensitivity differs")

    # Memory telemetry.
    hist = sum(len(r) for r in m["history"])
    tf = sum(len(r) for r in (m["history_time_features"] or []))
    frame = 8 * (hist + tf + len(indptr) + len(indices) + len(data))
    p = len(s["parameters"])
    ref = {"frame_storage_bytes": frame, "parameter_bytes": 8 * p, "optimizer_moment_bytes": 16 * p,
           "activation_tape_bytes": m["fit_activation_tape_bytes"],
           "frozen_patch_cache_bytes": m["fit_frozen_patch_cache_bytes"],
           "graph_diffusion_workspace_bytes": 8 * len(indices), "prediction_buffer_bytes": 8 * m["horizon"] * n}
    ref["total_accounted_bytes"] = sum(ref.values())
    if telemetry != ref:
        failures.append(f"telemetry {telemetry} != {ref}")

    # Inventory: shared and local rows interleave along the flat vector.
    shared = [r for r in inventory if r["ownership"] == "shared"]
    local = [r for r in inventory if r["ownership"] == "local"]
    flat_order = []
    for i, r in enumerate(shared):
        flat_order.append(r)
        if i < len(local):
            flat_order.append(local[i])
    at, blobs = 0, []
    for r in flat_order:
        count = r["shape"][0]
        blobs.append(struct.pack("<%dd" % count, *params[at:at + count]))
        at += count
    if at != p:
        failures.append(f"inventory rows cover {at} of {p} parameters")
    for r, want_hash in zip(flat_order, cpython_hashes(blobs)):
        if r["hash"] != "%016x" % want_hash:
            failures.append(f"inventory {r['name']}: hash {r['hash']} != {want_hash:016x}")
        if r["byte_size"] != 8 * r["shape"][0] or r["optimizer_ownership"] != r["ownership"]:
            failures.append(f"inventory {r['name']}: byte size or ownership")
    print(f"reports: {len(edges)} edge rows, telemetry, {len(inventory)} inventory hashes, to_json round trip")
    return path


def check_warm_start(tmp, model_path, failures):
    identity = os.path.join(tmp, "identity.json")
    with open(identity, "w", encoding="utf-8") as f:
        json.dump({"backbone_id": "b", "equipment_category": "pump", "target_unit": "kW",
                   "node_registry_fingerprint": "r1", "graph_cutoff": "2024", "shard_policy_fingerprint": "p",
                   "epoch": 3}, f)
    before, after = (json.loads(line) for line in driver("warm", model_path, identity).split("\n")[:2])
    sb, sa = before["trainable_state"], after["trainable_state"]
    want = dict(sb, first_moment=[0.0] * len(sb["first_moment"]), second_moment=[0.0] * len(sb["second_moment"]),
                steps=0, shared_steps=0, local_steps=0, shard_data_fingerprint=0, target_scale=1.0,
                normalized_zero=0.0)
    if sa != want:
        failures.append("warm start changed more or less than the optimiser reset")
    if {k: v for k, v in after.items() if k != "trainable_state"} != \
            {k: v for k, v in before.items() if k != "trainable_state"}:
        failures.append("warm start changed the model outside its state")
    print("warm start: optimiser reset, parameters and the rest of the model unchanged")


def check_conformal(tmp, model_path, failures):
    rng = np.random.default_rng(3)
    horizon, nodes = 3, 7
    for origins, alpha in ((1, 0.1), (10, 0.1), (20, 0.2), (37, 0.5), (5, 0.9)):
        actual = rng.normal(size=(origins, horizon, nodes))
        median = rng.normal(size=(origins, horizon, nodes))
        actual[0, 0, 0] = median[0, 0, 0] + 0.5  # a tie-prone value
        cal = os.path.join(tmp, "cal.json")
        with open(cal, "w") as f:
            json.dump({"actual": actual.tolist(), "median": median.tolist()}, f)
        report = json.loads(driver("conformal", model_path, cal, repr(alpha), horizon))
        for s in range(horizon):
            errors = np.sort(np.abs(actual[:, s, :] - median[:, s, :]).ravel())
            n = errors.size
            k = min(max(math.ceil((n + 1) * (1 - alpha)), 1), n)
            radius = errors[k - 1]
            coverage = np.count_nonzero(errors <= radius) / n
            if report["radius_by_horizon"][s] != radius or report["calibration_coverage_by_horizon"][s] != coverage:
                failures.append(f"conformal {origins} origins alpha {alpha} step {s}")
            if report["calibration_count_by_horizon"][s] != n:
                failures.append("conformal count")
            lo, med, up = (np.array(report[k][s]) for k in ("lower", "median", "upper"))
            if not (np.array_equal(lo, med - radius) and np.array_equal(up, med + radius)):
                failures.append("conformal interval is not median -/+ radius")
    print("conformal: radius, coverage and intervals equal the NumPy rank reference")


def check_panel_coverage(tmp, failures):
    sys.path.insert(0, HERE)
    from graph_st_panel import diffusion_panel
    indptr, indices, data, x = diffusion_panel(n=30, t=1200, seed=7)
    x = (x - x.mean()) / x.std()
    horizon = 3
    origins = [200 + 24 * k + (k * 7) % 24 for k in range(40)]
    panel = os.path.join(tmp, "panel.json")
    with open(panel, "w") as f:
        json.dump({"indptr": [int(v) for v in indptr], "indices": [int(v) for v in indices],
                   "data": [float(v) for v in data], "rows": x.tolist()}, f)
    model = os.path.join(tmp, "panel_model.json")
    medians = np.array(json.loads(driver("panel", model, panel, horizon, *origins)))
    actual = np.array([x[o:o + horizon] for o in origins])
    cal = os.path.join(tmp, "panel_cal.json")
    with open(cal, "w") as f:
        json.dump({"actual": actual[:20].tolist(), "median": medians[:20].tolist()}, f)
    for alpha in (0.1, 0.2):
        report = json.loads(driver("conformal", model, cal, repr(alpha), horizon))
        radius = np.array(report["radius_by_horizon"])
        covered = np.abs(actual[20:] - medians[20:]) <= radius[None, :, None]
        coverage = covered.mean()
        print(f"panel coverage alpha {alpha}: test {coverage:.3f} (target {1 - alpha:.2f}), "
              f"by step {np.round(covered.mean(axis=(0, 2)), 3).tolist()}")
        if abs(coverage - (1 - alpha)) > 0.05:
            failures.append(f"panel test coverage {coverage:.3f} for alpha {alpha}")


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        check_reduction(tmp, failures)
        model = check_reports(tmp, failures)
        check_warm_start(tmp, model, failures)
        check_conformal(tmp, model, failures)
        check_panel_coverage(tmp, failures)
    for f in failures[:20]:
        print("FAIL", f)
    print("ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
