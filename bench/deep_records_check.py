"""Cross-checks of the deep model records against Python's json module,
through bench/cpp/deep_records_driver.cpp:

  * random records of the five artifacts, the options and the three row
    lists, given as json.dumps texts in the object form (members shuffled,
    unknown members added, a map key given twice with the later value to
    keep) and in the array form, are read and written back by us; Python's
    json.loads of our text equals the record (defaults filled in), number
    for number;
  * every number we write reads back in Python to the same float;
  * arrays cut short at every length give the invalid-length error at the
    position of the first member without a default, or read;
  * the four output row kinds written by us load in Python equal to what
    was handed in.

    make bench JOBS=3
    python3 bench/deep_records_check.py [--count 300]
"""

import argparse
import json
import math
import os
import pathlib
import random
import struct
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
DRIVER = ROOT / os.environ.get("OSTREL_BUILD", "build") / "bench" / "bench_deep_records_driver"
TMP = pathlib.Path(tempfile.mkdtemp(prefix="deep_records_"))

REQ, OPT, AUTO = "required", "optional", "auto"  # AUTO: the backend, filled at read time

BACKEND = "backend"
ARTIFACTS = {
    "response_artifact": ("DeepResponseArtifact", [
        ("model_class", "s", REQ), ("model_version", "s", REQ), ("response_type", "s", REQ),
        ("monotone", "opt_s", OPT), ("feature_means", "fl", REQ), ("feature_weights", "fl", REQ),
        ("intercept", "f", REQ), ("candidate_slope", "f", REQ), ("hidden_weights", "mat", []),
        ("hidden_biases", "fl", []), ("output_weights", "fl", []), ("calibration", "fmap", REQ),
        ("schema_hash", "s", REQ), (BACKEND, BACKEND, AUTO)]),
    "event_artifact": ("DeepEventArtifact", [
        ("model_class", "s", REQ), ("model_version", "s", REQ), ("feature_means", "fl", REQ),
        ("feature_weights", "fl", REQ), ("intercept", "f", REQ), ("hidden_weights", "mat", []),
        ("hidden_biases", "fl", []), ("output_weights", "fl", []), ("temperature", "f", REQ),
        ("calibration", "fmap", REQ), ("schema_hash", "s", REQ), (BACKEND, BACKEND, AUTO)]),
    "pair_artifact": ("DeepDirectionalPairArtifact", [
        ("model_class", "s", REQ), ("model_version", "s", REQ), ("architecture", "s", "shrinkage_effects"),
        ("pair_weights", "fmap", REQ), ("source_weights", "fmap", REQ), ("target_weights", "fmap", REQ),
        ("feature_means", "fl", REQ), ("feature_weights", "fl", REQ), ("intercept", "f", REQ),
        ("global_mean", "f", REQ), ("schema_hash", "s", REQ), ("loss", "s", ""), ("seed", "u", 0),
        ("source_id_map", "umap", {}), ("target_id_map", "umap", {}), ("pair_bucket_count", "u", 0),
        ("pair_global_bucket", "u", 0), ("embedding_dim", "u", 0), ("source_embeddings", "mat", []),
        ("target_embeddings", "mat", []), ("pair_bucket_embeddings", "mat", []), ("dense_projection", "mat", []),
        ("hidden_weights", "mat", []), ("hidden_biases", "fl", []), ("output_weights", "fl", []),
        ("train_metrics", "fmap", {}), (BACKEND, BACKEND, AUTO)]),
    "residual_artifact": ("DeepServiceResidualArtifact", [
        ("model_class", "s", REQ), ("model_version", "s", REQ), ("feature_means", "fl", REQ),
        ("feature_weights", "fl", REQ), ("intercept", "f", REQ), ("baseline_weight", "f", REQ),
        ("hidden_weights", "mat", []), ("hidden_biases", "fl", []), ("output_weights", "fl", []),
        ("residual_scale", "f", REQ), ("schema_hash", "s", REQ), (BACKEND, BACKEND, AUTO)]),
    "temporal_artifact": ("DeepTemporalEntityArtifact", [
        ("model_class", "s", REQ), ("model_version", "s", REQ), ("lookback", "u", REQ), ("horizon", "u", REQ),
        ("entity_count", "u", REQ), ("attention_heads", "u", REQ), ("attention_queries", "mat", REQ),
        ("attention_keys", "mat", REQ), ("decoder_weights", "mats", REQ), ("intercepts", "mat", REQ),
        ("residual_scales", "fl", REQ), ("last_window", "mat", REQ), ("schema_hash", "s", REQ),
        (BACKEND, BACKEND, AUTO)]),
    "options": ("DirectionalPairFitOptions", [
        ("architecture", "s", "shrinkage_effects"), ("embedding_dim", "u", 4), ("pair_bucket_count", "u", 64),
        ("hidden_dim", "u", 12), ("epochs", "u", 700), ("learning_rate", "f", 0.018),
        ("weight_decay", "f", 0.0001), ("gradient_clip", "f", 1.0), ("early_stopping_rounds", "u", 80),
        ("seed", "u", 0), ("loss", "s", "squared_error")]),
}
ROWS = {
    "response_rows": ("DeepResponseRow", [
        ("features", "fl", REQ), ("candidate_value", "f", REQ), ("response", "opt_f", OPT),
        ("group_id", "opt_s", OPT), ("candidate_id", "opt_s", OPT)]),
    "pair_rows": ("DeepDirectionalPairRow", [
        ("source_id", "s", REQ), ("target_id", "s", REQ), ("timestamp", "opt_i", OPT),
        ("features", "fl", REQ), ("target", "opt_f", OPT)]),
    "residual_rows": ("DeepServiceResidualRow", [
        ("baseline_value", "f", REQ), ("actual_value", "opt_f", OPT), ("features", "fl", REQ)]),
}


def rand_float(rng):
    k = rng.randrange(6)
    if k == 0:
        return rng.choice([0.0, -0.0, 1.0, 0.1, 1e-6, 1e16, -2.5])
    if k == 1:
        return rng.randrange(-1000, 1000)  # an integer literal in a float member
    while True:
        x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if math.isfinite(x):
            return x


def rand_text(rng):
    return "".join(rng.choice(["a", "b", "->", '"', "\\", "\x01", "\u00e9", "\U0001F600", "/", " ", "9"])
                   for _ in range(rng.randrange(6)))


def rand_value(kind, rng):
    if kind == "s":
        return rand_text(rng)
    if kind == "opt_s":
        return None if rng.random() < 0.4 else rand_text(rng)
    if kind == "f":
        return rand_float(rng)
    if kind == "opt_f":
        return None if rng.random() < 0.4 else rand_float(rng)
    if kind == "opt_i":
        return None if rng.random() < 0.4 else rng.choice([0, -1, 2**63 - 1, -2**63, rng.randrange(-2**63, 2**63)])
    if kind == "u":
        return rng.choice([0, 1, 2**64 - 1, rng.getrandbits(64)])
    if kind == "fl":
        return [rand_float(rng) for _ in range(rng.randrange(5))]
    if kind == "mat":
        return [rand_value("fl", rng) for _ in range(rng.randrange(4))]
    if kind == "mats":
        return [rand_value("mat", rng) for _ in range(rng.randrange(3))]
    if kind == "fmap":
        return {rand_text(rng): rand_float(rng) for _ in range(rng.randrange(4))}
    if kind == "umap":
        return {rand_text(rng): rand_value("u", rng) for _ in range(rng.randrange(4))}
    if kind == BACKEND:
        return {"requested": rand_text(rng), "selected": rand_text(rng), "available": [rand_text(rng)]}
    raise ValueError(kind)


def dumps_member_value(kind, value, rng):
    """json.dumps of a member value; a map may give one key twice, the
    first time with another value (the later one must win)."""
    if kind in ("fmap", "umap") and value and rng.random() < 0.5:
        key = rng.choice(list(value))
        decoy = rand_value("f" if kind == "fmap" else "u", rng)
        items = [(key, decoy)] + list(value.items())
        return "{" + ",".join(json.dumps(k) + ":" + json.dumps(v) for k, v in items) + "}"
    return json.dumps(value)


def make_case(fields, rng):
    """(text, expected record) with random members; absent defaulted and
    optional members left out at random."""
    record, parts = {}, []
    for name, kind, rule in fields:
        value = rand_value(kind, rng)
        leave_out = rule is not REQ and rng.random() < 0.3
        if leave_out:
            if rule is OPT:
                record[name] = None
            elif rule is AUTO:
                record[name] = AUTO
            else:
                record[name] = rule
            continue
        record[name] = value
        parts.append((name, dumps_member_value(kind, value, rng)))
    if rng.random() < 0.5:
        rng.shuffle(parts)
        parts.insert(rng.randrange(len(parts) + 1), ("unknown_member", json.dumps([{"x": [1, None]}, "y"])))
        return "{" + ",".join(json.dumps(k) + ":" + v for k, v in parts) + "}", record
    # The array form: every member in order, defaulted ones may be left off the end.
    values = [dumps_member_value(kind, record[name], rng) if record[name] is not AUTO else None
              for name, kind, _ in fields]
    cut = len(fields)
    while cut > 0 and fields[cut - 1][2] not in (REQ, OPT) and rng.random() < 0.5:
        cut -= 1
    for i, (name, kind, rule) in enumerate(fields):
        if i >= cut:
            record[name] = AUTO if rule is AUTO else rule
        elif values[i] is None:  # an AUTO member given in the array form
            record[name] = rand_value(BACKEND, rng)
            values[i] = json.dumps(record[name])
    return "[" + ",".join(values[:cut]) + "]", record


def same(expected, got):
    if expected is AUTO:
        return isinstance(got, dict) and set(got) == {"requested", "selected", "available"}
    if isinstance(expected, float) or (isinstance(expected, int) and isinstance(got, float)):
        e = float(expected)
        return isinstance(got, (int, float)) and struct.pack("<d", e) == struct.pack("<d", float(got))
    if isinstance(expected, dict):
        return isinstance(got, dict) and set(got) == set(expected) and all(same(expected[k], got[k]) for k in expected)
    if isinstance(expected, list):
        return isinstance(got, list) and len(got) == len(expected) and all(map(same, expected, got))
    return type(expected) is type(got) and expected == got


def compact(text):
    """No white space outside strings."""
    in_string = escaped = False
    for ch in text:
        if in_string:
            escaped, in_string = (False, True) if escaped else (ch == "\\", ch != '"')
        elif ch == '"':
            in_string = True
        elif ch in " \t\n\r":
            return False
    return True


def float_kinds(kind):
    return kind in ("f", "opt_f", "fl", "mat", "mats", "fmap")


def normalise(fields, record):
    """Float members hold floats (integer literals are read as floats)."""
    def to_float(v):
        if isinstance(v, list):
            return [to_float(x) for x in v]
        if isinstance(v, dict):
            return {k: to_float(x) for k, x in v.items()}
        return float(v) if isinstance(v, int) and not isinstance(v, bool) else v
    return {name: to_float(record[name]) if float_kinds(kind) and record[name] is not AUTO else record[name]
            for name, kind, _ in fields}


def run_driver(mode, kind, lines):
    path = TMP / f"{mode}_{kind}.txt"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    out = subprocess.run([str(DRIVER), mode, kind, str(path)], check=True, capture_output=True).stdout
    return out.decode("utf-8").split("\n")[:-1]


def check_round_trips(rng, count):
    failures = 0
    for kind, (record_name, fields) in {**ARTIFACTS, **ROWS}.items():
        is_rows = kind in ROWS
        texts, expected = [], []
        for _ in range(count):
            if is_rows:
                cases = [make_case(fields, rng) for _ in range(rng.randrange(4))]
                # Rows have no defaults: an optional member left out is none.
                texts.append("[" + ",".join(t for t, _ in cases) + "]")
                expected.append([normalise(fields, r) for _, r in cases])
            else:
                t, r = make_case(fields, rng)
                texts.append(t)
                expected.append(normalise(fields, r))
        outs = run_driver("roundtrip", kind, texts)
        for text, want, got in zip(texts, expected, outs):
            if got.startswith("ERR "):
                print(f"{kind}: refused {text!r}: {got}")
                failures += 1
                continue
            loaded = json.loads(got)
            rows = loaded if is_rows else [loaded]
            wants = want if is_rows else [want]
            ok = len(rows) == len(wants) and all(
                list(row) == [f[0] for f in fields] and all(same(w[n], row[n]) for n, _, _ in fields)
                and all(list(row[n]) == sorted(row[n], key=lambda k: k.encode()) for n, k, _ in fields
                        if k in ("fmap", "umap"))
                for row, w in zip(rows, wants))
            if not ok or not compact(got):
                print(f"{kind}: {text!r}\n  ours {got}\n  want {want}")
                failures += 1
        print(f"{kind}: {len(texts)} texts read, written and loaded by json.loads")
    return failures


def check_invalid_lengths(rng):
    failures = 0
    for kind, (record_name, fields) in {**ARTIFACTS, **ROWS}.items():
        texts, wants = [], []
        for n in range(len(fields) + 2):
            values = [json.dumps(rand_value(k, rng)) for _, k, _ in fields]
            values += ["1"] * max(0, n - len(fields))
            text = "[" + ",".join(values[:n]) + "]"
            if kind in ROWS:
                text = "[" + text + "]"
            missing = next((i for i in range(n, len(fields)) if fields[i][2] in (REQ, OPT)), None)
            if n > len(fields):
                want = "json error: trailing characters"
            elif missing is None:
                want = "ok"
            else:
                want = (f"json error: invalid length {missing}, expected struct {record_name} "
                        f"with {len(fields)} elements")
            texts.append(text)
            wants.append(want)
        for text, want, got in zip(texts, wants, run_driver("roundtrip", kind, texts)):
            good = (not got.startswith("ERR ")) if want == "ok" else got[4:].startswith(want + " at line ")
            if not good:
                print(f"{kind}: {text!r}: want {want}, got {got}")
                failures += 1
        print(f"{kind}: array lengths 0..{len(fields) + 1} refused at the first member without a default")
    return failures


OUTPUTS = {
    "response": [("group_id", "opt_s"), ("candidate_id", "opt_s"), ("candidate_value", "f"),
                 ("response_score", "f"), ("response_probability", "opt_f"), ("calibrated_probability", "opt_f")],
    "event": [("logit", "f"), ("probability", "f"), ("calibrated_probability", "f")],
    "residual": [("prediction", "f"), ("residual_mean", "f"), ("lower_quantile", "f"), ("upper_quantile", "f")],
    "decision": [("decision_id", "s"), ("candidate_id", "s"), ("candidate_value", "f"), ("score", "f"),
                 ("reason_code", "s")],
}


def check_outputs(rng, count):
    failures = 0
    for kind, members in OUTPUTS.items():
        texts, wants = [], []
        for _ in range(count):
            rows = [{n: rand_value(k, rng) for n, k in members} for _ in range(rng.randrange(4))]
            texts.append(json.dumps(rows))
            wants.append([{n: float(v) if isinstance(v, int) else v for n, v in r.items()} for r in rows])
        for text, want, got in zip(texts, wants, run_driver("outputs", kind, texts)):
            loaded = json.loads(got)
            if not (len(loaded) == len(want) and all(list(g) == [m for m, _ in members] for g in loaded)
                    and same(want, loaded)):
                print(f"outputs {kind}: {text!r}\n  ours {got}")
                failures += 1
        print(f"outputs {kind}: {count} arrays written and loaded by json.loads")
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--seed", type=int, default=20261214)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    failures = check_round_trips(rng, args.count) + check_invalid_lengths(rng) + check_outputs(rng, args.count)
    print("all deep record cross-checks pass" if failures == 0 else f"{failures} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
