"""Cross-check of the stored neural panel forecaster against CPython's json
module: every text that to_json and metadata_json write parses, every number
Python reads equals the one this engine reads bit for bit, the metadata's
objects list their keys in sorted order, and the stored form keeps the
declaration order of its members.

    make bench && python3 bench/neural_panel_json_check.py [build]
"""
import json
import os
import subprocess
import sys
import tempfile

ORDER = ["config", "scaler", "frequency", "last_rows", "fitted_rows", "series_ids", "global_level",
         "global_slope", "local_levels", "local_slopes", "series_lengths", "trend_changepoints",
         "global_trend_coefficients", "local_trend_coefficients", "target_tails", "lagged_covariate_tails",
         "ar_weights", "covariate_weights", "feature_weights", "local_feature_weights", "ar_net", "covar_net",
         "quantile_output_order", "quantile_residual_diffs", "future_regressor_weights", "feature_schema",
         "future_feature_specs", "feature_weight_values", "local_feature_weight_values",
         "static_future_covariates", "train_cutoff"]


def numbers(value, path, out):
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return
    if isinstance(value, (int, float)):
        out.append((path, float(value).hex()))
    elif isinstance(value, list):
        for i, e in enumerate(value):
            numbers(e, f"{path}/{i}", out)
    else:
        for k in sorted(value):
            numbers(value[k], f"{path}/{k}", out)


def keys_sorted(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys, key=lambda k: k.encode()):
        raise SystemExit(f"metadata keys out of order: {keys}")
    return dict(pairs)


def hexnorm(h):
    return float.fromhex(h).hex()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    driver = os.path.join(build, "bench", "bench_neural_panel_json_driver")
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([driver, "fixtures", d], check=True)
        names = sorted(n[:-5] for n in os.listdir(d) if n.endswith(".json") and not n.endswith(".meta.json"))
        for name in names:
            text = open(os.path.join(d, name + ".json"), encoding="utf-8").read()
            pairs = json.loads(text, object_pairs_hook=lambda p: p)
            if [k for k, _ in pairs] != ORDER:
                raise SystemExit(f"{name}: members not in declaration order")
            ours = [tuple(line.split("\t")) for line in open(os.path.join(d, name + ".numbers")).read().splitlines()]
            theirs = []
            numbers(json.loads(text), "", theirs)
            if [(p, hexnorm(h)) for p, h in ours] != theirs:
                raise SystemExit(f"{name}: numbers differ from Python's")
            meta = json.loads(open(os.path.join(d, name + ".meta.json"), encoding="utf-8").read(),
                              object_pairs_hook=keys_sorted)
            assert meta["model"] == "neural_panel"
            print(f"{name}: {len(ours)} numbers equal, metadata keys sorted")
    print("ok")


if __name__ == "__main__":
    main()
