"""Rank buckets, hit rates, calibration, scored assets and the long-short portfolio from Python."""

import json
import math

import numpy as np
import pytest

import ostrel._native as native

RNG = np.random.default_rng(101)

HIT_KEYS = ["asset_count", "directional_extreme_count", "directional_extreme_rate", "exact_bucket_rate",
            "within_one_bucket_rate"]
SUMMARY_KEYS = ["gross_exposure", "long_count", "long_return", "net_exposure", "net_return", "short_count",
                "short_return"]


def buckets_reference(values, k):
    order = sorted(range(len(values)), key=lambda i: (values[i], i))
    out = [0] * len(values)
    for pos, i in enumerate(order):
        out[i] = min(k - 1, pos * k // len(values))
    return out


def test_rank_buckets():
    assert native.rank_buckets_value([3.0, 1.0, 2.0], 3) == [2, 0, 1]
    assert native.rank_buckets_value([1.0, 1.0, 1.0, 1.0], bucket_count=2) == [0, 0, 1, 1]
    assert native.rank_buckets_value([]) == []
    values = RNG.normal(size=37).round(1).tolist()
    for k in (1, 5, 7, 50):
        assert native.rank_buckets_value(values, k) == buckets_reference(values, k)
    assert native.rank_buckets_value(values) == buckets_reference(values, 5)
    for values, k, message in [([], 0, "bucket_count must be positive"),
                               ([1.0, math.nan], 3, "rank bucket values must be finite")]:
        with pytest.raises(ValueError) as err:
            native.rank_buckets_value(values, k)
        assert str(err.value) == "invalid input: " + message
    with pytest.raises(TypeError, match="^argument 'bucket_count': "):
        native.rank_buckets_value([1.0], None)
    with pytest.raises(OverflowError):
        native.rank_buckets_value([1.0], -1)


def test_rank_hit_rates():
    assert native.rank_hit_rates_value([]) == dict.fromkeys(HIT_KEYS, 0.0)
    one = native.rank_hit_rates_value([(0, 0)])
    assert list(one) == HIT_KEYS and one["asset_count"] == 1.0 and type(one["asset_count"]) is float
    pairs = [(int(a), int(b)) for a, b in RNG.integers(0, 5, size=(40, 2))]
    got = native.rank_hit_rates_value(pairs, 5)
    o, p = np.array(pairs).T
    extreme = (p == 0) | (p == 4)
    assert got == {
        "asset_count": 40.0,
        "directional_extreme_count": float(extreme.sum()),
        "directional_extreme_rate": float((o[extreme] == p[extreme]).sum() / extreme.sum()),
        "exact_bucket_rate": float((o == p).sum() / 40),
        "within_one_bucket_rate": float((abs(o - p) <= 1).sum() / 40),
    }
    with pytest.raises(ValueError, match="^invalid input: observed and predicted buckets must be inside"):
        native.rank_hit_rates_value([(0, 5)], 5)
    with pytest.raises(TypeError, match="^argument 'asset_rows': "):
        native.rank_hit_rates_value([[0, 0]])
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 1$"):
        native.rank_hit_rates_value([(0,)])


def test_portfolio_summary():
    assert native.portfolio_summary_value([]) == dict.fromkeys(SUMMARY_KEYS, 0.0)
    decisions = [("long", 0.25, 0.1, 9.0), ("short", -0.25, -0.2, 1.0), ("long", 0.25, 0.3, 0.0)]
    got = native.portfolio_summary_value(decisions)
    assert list(got) == SUMMARY_KEYS
    long_return = 0.25 * 0.1 + 0.25 * 0.3
    assert got == {"gross_exposure": 0.75, "long_count": 2.0, "long_return": long_return, "net_exposure": 0.25,
                   "net_return": long_return + 0.05, "short_count": 1.0, "short_return": 0.05}
    for side in ("Long", " long", "buy"):
        with pytest.raises(ValueError) as err:
            native.portfolio_summary_value([("long", 0.5, 0.0, 0.0), (side, 0.5, 0.0, 0.0)])
        assert str(err.value) == "side must be 'long' or 'short'"
    with pytest.raises(ValueError, match="^invalid input: rank portfolio decision weights and returns must be finite$"):
        native.portfolio_summary_value([("long", 0.5, math.inf, 0.0)])


def test_extreme_portfolio_decisions():
    assert native.extreme_portfolio_decisions_value([]) == []
    assert native.extreme_portfolio_decisions_value([("a", 0.1, 0.2)]) == [
        ("a", "long", 0.5, 0.1, 0.2), ("a", "short", -0.5, 0.1, 0.2)]
    rows = [(f"s{i:02d}", float(RNG.normal()), float(RNG.normal())) for i in range(12)]
    got = native.extreme_portfolio_decisions_value(rows)
    ranked = sorted(rows, key=lambda r: (r[2], r[0]))
    k = 2
    longs = sorted(ranked[-k:])
    shorts = sorted(ranked[:k])
    assert got == [(r[0], "long", 0.25, r[1], r[2]) for r in longs] + [(r[0], "short", -0.25, r[1], r[2])
                                                                      for r in shorts]
    for rows, message in [([("a", 0.1, 0.2), ("\u2003 ", 0.0, 0.0)], "rank portfolio portfolio asset ids must be non-empty"),
                          ([("a", math.nan, 0.2)], "rank portfolio portfolio asset returns must be finite")]:
        with pytest.raises(ValueError) as err:
            native.extreme_portfolio_decisions_value(rows)
        assert str(err.value) == "invalid input: " + message


def calibration_reference(actual, predicted, k, support):
    counts = np.ones((k, k))
    for a, p in zip(actual, predicted):
        counts[p, a] += 1
    shrink = support / (20 * k + support) if support else 0.0
    return counts / counts.sum(1, keepdims=True), shrink


def test_rank_probability_calibration():
    text = native.rank_probability_calibration_value([], [], 3, 0)
    assert " " not in text
    doc = json.loads(text)
    assert list(doc) == ["probabilities", "shrinkage", "metadata"]
    assert doc["probabilities"] == [[1 / 3] * 3] * 3 and doc["shrinkage"] == 0
    assert doc["metadata"] == {"method": "dirichlet_confusion_with_uniform_shrinkage", "bucket_count": 3,
                               "validation_support": 0, "dirichlet_prior": 1.0, "shrinkage_to_confusion": 0.0,
                               "fallback": "uniform_when_no_validation_support"}
    assert list(doc["metadata"]) == ["method", "bucket_count", "validation_support", "dirichlet_prior",
                                     "shrinkage_to_confusion", "fallback"]
    assert '"dirichlet_prior":1.0,' in text

    actual = RNG.integers(0, 5, size=30).tolist()
    predicted = RNG.integers(0, 5, size=30).tolist()
    doc = json.loads(native.rank_probability_calibration_value(actual, predicted, 5, 100))
    probs, shrink = calibration_reference(actual, predicted, 5, 100)
    np.testing.assert_allclose(doc["probabilities"], probs, rtol=1e-12)
    assert doc["shrinkage"] == doc["metadata"]["shrinkage_to_confusion"] == shrink == 0.5
    assert doc["metadata"]["fallback"] == "none"

    for args, message in [(([0], [0], 0, 1), "bucket_count must be positive"),
                          (([0, 1, 2], [0, 1, 2, 0], 5, 1), "actual and predicted bucket lists must have the same length"),
                          (([0, 5], [0, 0], 5, 1), "actual and predicted buckets must be inside bucket_count"),
                          (([0], [0], 10**7, 40), "bucket_count 10000000 needs more memory than this machine has"),
                          (([], [], 2**64 - 1, 0),
                           "bucket_count 18446744073709551615 needs more memory than this machine has")]:
        with pytest.raises(ValueError) as err:
            native.rank_probability_calibration_value(*args)
        assert str(err.value) == "invalid input: " + message


def test_calibrated_rank_bucket_probabilities():
    matrix = [[0.5, 0.3, 0.2], [0.1, 0.1, 0.8], [0.2, 0.2, 0.6]]
    assert native.calibrated_rank_bucket_probabilities_value(1, 3, matrix, 1.0) == [0.1, 0.1, 0.8]
    assert native.calibrated_rank_bucket_probabilities_value(1, 3, matrix, 0.0) == [1 / 3] * 3
    got = native.calibrated_rank_bucket_probabilities_value(0, 3, matrix, 0.25)
    np.testing.assert_allclose(got, 0.25 * np.array(matrix[0]) + 0.75 / 3, rtol=1e-12)
    # Only the selected row is checked beyond the row count.
    assert native.calibrated_rank_bucket_probabilities_value(0, 2, [[0.5, 0.5], [7.0]], 0.5) == [0.5, 0.5]
    for args, message in [
        ((0, 0, matrix, 0.5), "bucket_count must be positive"),
        ((3, 3, matrix, 0.5), "predicted_bucket must be inside bucket_count"),
        ((0, 3, matrix, 1.5), "shrinkage must be finite and between 0 and 1"),
        ((0, 3, matrix[:2], 0.5), "calibration probability rows must match bucket_count"),
        ((0, 3, [[0.5, 0.5], [1.0], [1.0]], 0.5), "calibration probability columns must match bucket_count"),
        ((0, 3, [[1.5, -0.5, 0.0]] * 3, 0.5), "calibration probabilities must be finite and non-negative"),
        ((0, 3, [[0.5, 0.3, 0.3]] * 3, 0.5), "calibration probability rows must sum to 1"),
    ]:
        with pytest.raises(ValueError) as err:
            native.calibrated_rank_bucket_probabilities_value(*args)
        assert str(err.value) == "invalid input: " + message


def rps_reference(probs, observed):
    k = len(probs)
    if k == 1:
        return 0.0
    cum = np.cumsum(probs)[:-1]
    o = (np.arange(k - 1) >= observed).astype(float)
    return float(((cum - o) ** 2).sum() / (k - 1))


def scored_reference(rows, k, matrix, shrink):
    actual = [r[1] for r in rows]
    predicted = [r[2] for r in rows]
    ob, pb = buckets_reference(actual, k), buckets_reference(predicted, k)
    out = []
    for r, o, p in zip(rows, ob, pb):
        probs = shrink * np.array(matrix[p]) + (1 - shrink) / k
        out.append({"actual_return": r[1], "observed_rank_bucket": o, "predicted_rank_bucket": p,
                    "predicted_return": r[2], "rank_probabilities": probs, "rps": rps_reference(probs, o),
                    "series_id": r[0]})
    return out


def test_rank_scored_assets_and_portfolio_report():
    rows = [(f"id{i}", float(RNG.normal()), float(RNG.normal())) for i in range(11)]
    cal = json.loads(native.rank_probability_calibration_value(
        RNG.integers(0, 5, size=50).tolist(), RNG.integers(0, 5, size=50).tolist(), 5, 40))
    matrix, shrink = cal["probabilities"], cal["shrinkage"]
    text = native.rank_scored_assets_value(rows, 5, matrix, shrink)
    assert " " not in text and text.startswith('[{"actual_return":') and text.endswith('"}]')
    assets = json.loads(text)
    ref = scored_reference(rows, 5, matrix, shrink)
    for got, exp in zip(assets, ref, strict=True):
        assert list(got) == sorted(exp)
        np.testing.assert_allclose(got.pop("rank_probabilities"), exp.pop("rank_probabilities"), rtol=1e-12)
        assert got.pop("rps") == pytest.approx(exp.pop("rps"), rel=1e-12)
        assert got == exp

    report = json.loads(native.rank_portfolio_summary_value(rows, 5, matrix, shrink))
    assert list(report) == ["asset_count", "assets", "decision_return", "decisions", "mean_rps", "portfolio",
                            "rank_hit_rates"]
    assets = json.loads(text)
    assert report["asset_count"] == 11 and report["assets"] == assets
    assert report["mean_rps"] == pytest.approx(np.mean([a["rps"] for a in assets]), rel=1e-12)
    decisions = native.extreme_portfolio_decisions_value(rows)
    assert [tuple(d[k] for k in ("series_id", "side", "weight", "actual_return", "predicted_return"))
            for d in report["decisions"]] == decisions
    assert list(report["decisions"][0]) == ["actual_return", "predicted_return", "series_id", "side", "weight"]
    summary = native.portfolio_summary_value([d[1:] for d in decisions])
    assert list(report["portfolio"]) == SUMMARY_KEYS
    assert report["portfolio"] == {k: (int(v) if k.endswith("count") else v) for k, v in summary.items()}
    assert type(report["portfolio"]["long_count"]) is int
    assert report["decision_return"] == summary["net_return"]
    hits = native.rank_hit_rates_value([(a["observed_rank_bucket"], a["predicted_rank_bucket"]) for a in assets], 5)
    assert report["rank_hit_rates"] == {k: (int(v) if k.endswith("count") else v) for k, v in hits.items()}

    loss = native.rank_portfolio_decision_loss_value(rows, 5, matrix, shrink, 0.3)
    assert loss == pytest.approx(0.3 * report["mean_rps"] - summary["net_return"], rel=1e-12)
    assert native.rank_portfolio_decision_loss_value(rows, 5, matrix, shrink, -0.0) == -summary["net_return"]


def test_rank_reports_edges():
    matrix = [[0.2] * 5] * 5
    assert native.rank_scored_assets_value([], 0, [], 7.0) == "[]"
    empty = json.loads(native.rank_portfolio_summary_value([], 5, matrix, 0.5))
    assert empty == {"asset_count": 0, "assets": [], "decision_return": 0.0, "decisions": [], "mean_rps": None,
                     "portfolio": {k: 0 if k.endswith("count") else 0.0 for k in SUMMARY_KEYS},
                     "rank_hit_rates": {k: 0 if k.endswith("count") else 0.0 for k in HIT_KEYS}}
    assert '"mean_rps":null' in native.rank_portfolio_summary_value([], 5, matrix, 0.5)
    one = json.loads(native.rank_scored_assets_value([("a", 1.0, 2.0), ("b", 0.0, 3.0)], 1, [[1.0]], 0.5))
    assert [(a["rank_probabilities"], a["rps"]) for a in one] == [([1.0], 0.0)] * 2
    cases = [
        (lambda: native.rank_portfolio_summary_value([], 0, matrix, 0.5), "bucket_count must be positive"),
        (lambda: native.rank_portfolio_decision_loss_value([], 5, matrix, 0.5, 1.0),
         "rank portfolio rank probability score must be finite"),
        (lambda: native.rank_portfolio_decision_loss_value([(" ", 1.0, 1.0)], 5, matrix, 0.5, -1e-300),
         "rank portfolio RPS tie-break weight must be finite and non-negative"),
        (lambda: native.rank_scored_assets_value([("a", 1.0, 1.0), ("", 1.0, 1.0)], 0, [], 9.0),
         "rank portfolio rank-scored asset ids must be non-empty"),
        (lambda: native.rank_scored_assets_value([("a", 1.0, math.inf)], 5, matrix, 0.5),
         "rank portfolio rank-scored asset returns must be finite"),
        (lambda: native.rank_scored_assets_value([("a", 1.0, 1.0)], 5, matrix[:4], 0.5),
         "calibration probability rows must match bucket_count"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == "invalid input: " + message
    with pytest.raises(TypeError, match="^argument 'asset_rows': "):
        native.rank_scored_assets_value([["a", 1.0, 1.0]], 5, matrix, 0.5)
    with pytest.raises(ValueError, match="^expected tuple of length 3, but got tuple of length 2$"):
        native.rank_portfolio_summary_value([("a", 1.0)], 5, matrix, 0.5)
    with pytest.raises(TypeError, match="^argument 'calibration_probabilities': "):
        native.rank_scored_assets_value([], 5, "rows", 0.5)
