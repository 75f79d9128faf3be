"""The deep model, decision, choice-set, neural operator and backend report functions."""
import json
import math

import numpy as np
import pytest

from lock_regions import unlocked_regions
from ostrel import _native as n


def no_space_outside_strings(text):
    in_string = escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in " \t\r\n":
            return False
    return True


def compact_json(text):
    assert isinstance(text, str) and no_space_outside_strings(text), text[:200]
    return json.loads(text)


def response_rows(count=12, labelled=True):
    rows = []
    for i in range(count):
        x = [float(i % 4), float(i % 3) - 1.0]
        value = 1.0 + (i % 5)
        row = {"features": x, "candidate_value": value, "group_id": f"g{i % 3}", "candidate_id": f"c{i}"}
        if labelled:
            row["response"] = 0.5 * x[0] - 0.25 * x[1] + 0.1 * value
        rows.append(row)
    return json.dumps(rows)


def event_features(count=16):
    return [[float(i % 4), float((i * 7) % 5) / 5.0] for i in range(count)]


def event_labels(count=16):
    return [float(i % 2) for i in range(count)]


def pair_rows(count=12):
    ids = ["a", "b", "c"]
    rows = []
    for i in range(count):
        s, t = ids[i % 3], ids[(i + 1) % 3]
        rows.append({"source_id": s, "target_id": t, "timestamp": 1_700_000_000 + i * 3600,
                     "features": [float(i % 4)], "target": 1.0 + (i % 3) + 0.1 * (i % 4)})
    return json.dumps(rows)


def residual_rows(count=12):
    return [{"baseline_value": 10.0 + i, "actual_value": 10.5 + i + 0.2 * (i % 3), "features": [float(i % 3), 1.0]}
            for i in range(count)]


PANEL = [[float(t % 5) + e * 0.5 + 0.1 * t for e in range(3)] for t in range(14)]


# ---- conversions and refusals, in signature order ----------------------------------

FIT_RESPONSE = response_rows()
RESPONSE_ARTIFACT = None


def response_artifact():
    global RESPONSE_ARTIFACT
    if RESPONSE_ARTIFACT is None:
        RESPONSE_ARTIFACT = n.deep_response_curve_fit_value(FIT_RESPONSE, "continuous")
    return RESPONSE_ARTIFACT


REFUSALS = [
    # (function, args, kwargs, exception, message: exact text, "^regex", or None)
    ("deep_response_curve_fit_value", ("[]", "continuous"), {}, ValueError,
     "invalid argument: response rows cannot be empty"),
    ("deep_response_curve_fit_value", ("[", "continuous"), {}, ValueError, r"^.+ at line 1 column 1$"),
    ("deep_response_curve_fit_value", (None, "continuous"), {}, TypeError,
     "argument 'rows_json': 'NoneType' object cannot be converted to 'PyString'"),
    ("deep_response_curve_fit_value", ("[]", None), {}, TypeError,
     "argument 'response_type': 'NoneType' object cannot be converted to 'PyString'"),
    ("deep_response_curve_fit_value", ("[] x", "continuous"), {}, ValueError, r"^trailing characters at line 1 column 4$"),
    ("deep_response_curve_fit_value", (FIT_RESPONSE, "continuous"), {"monotone": "sideways"}, ValueError,
     "invalid argument: unknown monotone mode sideways"),
    ("deep_response_curve_fit_value", (FIT_RESPONSE, "continuous"), {"backend": "quantum"}, ValueError,
     r"^invalid argument: unknown compute backend quantum; expected auto"),
    ("deep_response_curve_fit_value", (response_rows(labelled=False), "continuous"), {}, ValueError,
     "invalid argument: fit rows must include response values"),
    ("deep_response_curve_fit_value", ("[{}]", "continuous"), {}, ValueError, r"^missing field `features` at line 1"),
    ("deep_response_curve_predict_value", ("{}", "[]"), {}, ValueError, r"^missing field `\w+` at line 1 column 2$"),
    ("deep_event_outcome_fit_value", ("[[1.0]]", "abc"), {}, TypeError,
     "argument 'labels': Can't extract `str` to `Vec`"),
    ("deep_event_outcome_fit_value", ("[[1.0]] ,", [1.0]), {}, ValueError, r"^trailing characters at line 1"),
    ("deep_event_outcome_fit_value", ("[[1.0],[2.0]]", [1.0]), {}, ValueError,
     "invalid argument: labels must have the same nonzero row count as features"),
    ("deep_event_outcome_fit_value", ("[[1.0]]", [2.0]), {}, ValueError,
     "invalid argument: event labels must be finite values in [0, 1]"),
    ("deep_event_outcome_fit_value", ("[[1.0],[1.0,2.0]]", [1.0, 0.0]), {}, ValueError,
     "invalid argument: feature matrix rows must be finite and have the same width"),
    ("deep_directional_pair_fit_value", ("[]",), {}, ValueError,
     "invalid argument: directional pair rows cannot be empty"),
    ("deep_directional_pair_fit_value", (pair_rows(), "[1"), {}, ValueError, r" at line 1 column 2$"),
    ("deep_directional_pair_fit_value", (pair_rows(), '{"architecture":"forest"}'), {}, ValueError,
     "invalid argument: unknown directional pair architecture forest"),
    ("deep_directional_pair_fit_value", (pair_rows(), '{"embedding_dim":0,"architecture":"pair_embedding_mlp"}'), {},
     ValueError, "invalid argument: embedding_dim, hidden_dim, and pair_bucket_count must be positive"),
    ("deep_directional_pair_fit_value",
     ('[{"source_id":"a","target_id":"b","features":[1]}]',), {}, ValueError,
     "invalid argument: directional pair fit rows must include target values"),
    ("deep_directional_pair_predict_value", ("[]",), {}, ValueError,
     "invalid argument: directional pair rows cannot be empty"),
    ("deep_directional_pair_predict_artifact_value", ("1", "[]"), {}, ValueError,
     r"^invalid type: integer `1`, expected .* at line 1 column 1$"),
    ("deep_service_residual_fit_value", ("[]",), {}, ValueError,
     "invalid argument: service residual rows cannot be empty"),
    ("deep_service_residual_fit_value",
     ('[{"baseline_value":1,"actual_value":2,"features":[1]},{"baseline_value":1,"features":[1,2]}]',), {},
     ValueError, "invalid argument: all service residual feature rows must have the same width"),
    ("deep_temporal_entity_fit_value", ("[", -1, 1), {}, OverflowError, None),
    ("deep_temporal_entity_fit_value", ("[[1.0]]", 1.5, 1), {}, TypeError, r"^argument 'lookback': "),
    ("deep_temporal_entity_fit_value", ("[]", 1, 1), {}, ValueError, "invalid argument: panel matrix must be non-empty"),
    ("deep_temporal_entity_fit_value", (json.dumps(PANEL), 0, 1), {}, ValueError,
     "invalid argument: lookback and horizon must be positive"),
    ("deep_temporal_entity_fit_value", (json.dumps(PANEL), 14, 1), {}, ValueError,
     "invalid argument: panel history must exceed lookback"),
    ("deep_temporal_entity_fit_value", (json.dumps(PANEL), 10, 4), {}, ValueError,
     "invalid argument: panel history must exceed lookback plus horizon"),
    ("deep_temporal_entity_predict_value", ("{", 1), {}, ValueError, r" at line 1 column 1$"),
    ("deep_temporal_entity_predict_value", ("{}", -1), {}, OverflowError, None),
]


@pytest.mark.parametrize("name, args, kwargs, exc, message", REFUSALS,
                         ids=[f"{r[0]}-{i}" for i, r in enumerate(REFUSALS)])
def test_deep_refusals(name, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        getattr(n, name)(*args, **kwargs)
    if message is not None:
        text = str(info.value)
        if message.startswith("^") or message.startswith(" "):
            assert __import__("re").search(message, text), text
        else:
            assert text == message


def test_artifact_is_read_before_rows():
    # Both texts are malformed: the artifact's error wins.
    with pytest.raises(ValueError, match=r"^EOF while parsing .* at line 1 column 1$"):
        n.deep_event_outcome_predict_value("{", "[")


# ---- fit / predict round trips --------------------------------------------------------


def test_response_curve_round_trip():
    artifact = response_artifact()
    record = compact_json(artifact)
    assert record["model_class"] == "ResponseCurveModel" and record["model_version"] == "1"
    out = compact_json(n.deep_response_curve_predict_value(artifact, FIT_RESPONSE))
    rows = json.loads(FIT_RESPONSE)
    assert [o["candidate_id"] for o in out] == [r["candidate_id"] for r in rows]
    assert [o["group_id"] for o in out] == [r["group_id"] for r in rows]
    assert [list(o) for o in out[:1]] == [["group_id", "candidate_id", "candidate_value", "response_score",
                                           "response_probability", "calibrated_probability"]]
    # The training rows are learned: the scores follow the responses.
    scores = [o["response_score"] for o in out]
    assert np.corrcoef(scores, [r["response"] for r in rows])[0, 1] > 0.9


def test_response_binary_monotone_and_keywords():
    rows = json.loads(response_rows())
    for r in rows:
        r["response"] = 1.0 if r["response"] > 0.6 else 0.0
    artifact = n.deep_response_curve_fit_value(rows_json=json.dumps(rows), response_type="binary",
                                               monotone="increasing", backend="cpu")
    record = compact_json(artifact)
    assert record["response_type"] == "binary" and record["monotone"] == "increasing"
    assert record["candidate_slope"] >= 0.0
    out = compact_json(n.deep_response_curve_predict_value(artifact, json.dumps(rows)))
    assert all(0.0 <= o["response_probability"] <= 1.0 for o in out)


def test_event_outcome_round_trip_and_label_sequences():
    features = json.dumps(event_features())
    from_list = n.deep_event_outcome_fit_value(features, event_labels())
    from_tuple = n.deep_event_outcome_fit_value(features, tuple(event_labels()))
    from_array = n.deep_event_outcome_fit_value(features, np.array(event_labels()))
    assert from_list == from_tuple == from_array
    assert compact_json(from_list)["model_class"] == "EventOutcomeModel"
    out = compact_json(n.deep_event_outcome_predict_value(from_list, features))
    assert len(out) == len(event_features())
    for o in out:
        assert list(o) == ["logit", "probability", "calibrated_probability"]
        assert o["probability"] == pytest.approx(1.0 / (1.0 + math.exp(-o["logit"])))


def test_directional_pair_round_trip_and_default_options():
    rows = pair_rows()
    with_none = n.deep_directional_pair_fit_value(rows)
    with_empty = n.deep_directional_pair_fit_value(rows, "{}")
    assert with_none == with_empty
    record = compact_json(with_none)
    assert record["model_class"] == "DirectionalPairForecaster" and record["architecture"] == "shrinkage_effects"
    scores = n.deep_directional_pair_predict_artifact_value(with_none, rows)
    assert isinstance(scores, list) and len(scores) == 12 and all(isinstance(s, float) for s in scores)
    # The one-shot predict fits the default options on the rows and scores them.
    assert n.deep_directional_pair_predict_value(rows) == scores


def test_directional_pair_network_architecture():
    options = json.dumps({"architecture": "pair_embedding_mlp", "epochs": 20, "seed": 3})
    artifact = n.deep_directional_pair_fit_value(pair_rows(), options, "cpu")
    assert compact_json(artifact)["architecture"] == "pair_embedding_mlp"
    scores = n.deep_directional_pair_predict_artifact_value(artifact, pair_rows())
    assert len(scores) == 12 and all(math.isfinite(s) for s in scores)


@pytest.mark.parametrize("source, target", [("a->b", "c"), ("a", "b->c")])
def test_directional_pair_ids_with_separator_are_refused(source, target):
    rows = json.dumps([{"source_id": source, "target_id": target, "features": [1.0], "target": 1.0},
                       {"source_id": "a", "target_id": "b", "features": [2.0], "target": 2.0}])
    with pytest.raises(ValueError, match='^invalid argument: directional pair ids must not contain "->"$'):
        n.deep_directional_pair_fit_value(rows)
    with pytest.raises(ValueError, match='must not contain "->"'):
        n.deep_directional_pair_predict_value(rows)


def test_service_residual_round_trip():
    rows = json.dumps(residual_rows())
    artifact = n.deep_service_residual_fit_value(rows)
    assert compact_json(artifact)["model_class"] == "ServiceTimeResidualModel"
    out = compact_json(n.deep_service_residual_predict_value(artifact, rows))
    assert len(out) == 12
    for o, r in zip(out, residual_rows()):
        assert list(o) == ["prediction", "residual_mean", "lower_quantile", "upper_quantile"]
        assert o["lower_quantile"] <= o["prediction"] <= o["upper_quantile"]
        assert o["prediction"] == pytest.approx(r["actual_value"], abs=1.0)


def test_service_residual_rows_without_actual_do_not_train():
    labelled = residual_rows()
    unlabelled = [{"baseline_value": 100.0 * i, "features": [float(i), -3.0]} for i in range(5)]
    probe = json.dumps(labelled + unlabelled)
    only = n.deep_service_residual_fit_value(json.dumps(labelled))
    mixed = n.deep_service_residual_fit_value(json.dumps(labelled[:6] + unlabelled + labelled[6:]))
    assert n.deep_service_residual_predict_value(only, probe) == n.deep_service_residual_predict_value(mixed, probe)


def test_temporal_entity_round_trip_and_horizons():
    artifact = n.deep_temporal_entity_fit_value(json.dumps(PANEL), 4, 2)
    record = compact_json(artifact)
    assert record["model_class"] == "TemporalEntityTransformer" and record["horizon"] == 2
    stored = compact_json(n.deep_temporal_entity_predict_value(artifact, 0))
    assert len(stored) == 2 and all(len(r) == 3 for r in stored)
    three = compact_json(n.deep_temporal_entity_predict_value(artifact, 3))
    assert len(three) == 3 and all(len(r) == 3 for r in three)
    assert three[:2] == stored


def test_lock_is_released_while_fitting():
    # The fit runs without the interpreter lock; results are unchanged.
    rows = pair_rows(60)
    options = json.dumps({"architecture": "pair_embedding_mlp", "epochs": 300})
    expected = n.deep_directional_pair_fit_value(rows, options)
    regions, got = unlocked_regions(lambda: n.deep_directional_pair_fit_value(rows, options))
    assert regions > 0
    assert got == expected


# ---- decisions, choice sets, the neural operator --------------------------------------

CANDIDATES = [
    {"decision_id": "d1", "candidate_id": "a", "candidate_value": 5.0, "expected_value": 5.0, "risk_score": 1.0},
    {"decision_id": "d1", "candidate_id": "b", "candidate_value": 3.0, "expected_value": 3.0, "risk_score": 0.1},
    {"decision_id": "d2", "candidate_id": "c", "candidate_value": 2.0, "expected_value": 2.0, "risk_score": 9.0},
]


def select(candidates, objective="expected_value", constraints=None, fallback="best_available", **kw):
    return compact_json(n.deep_constrained_decision_select_value(
        json.dumps(candidates), objective, json.dumps(constraints or {}), fallback, **kw))


def test_decision_selection_rows_and_risk_aversion():
    rows = select(CANDIDATES)
    assert [list(r) for r in rows[:1]] == [["decision_id", "candidate_id", "candidate_value", "score", "reason_code"]]
    assert [(r["decision_id"], r["candidate_id"]) for r in rows] == [("d1", "a"), ("d2", "c")]
    assert rows[0]["reason_code"] == "constraints_satisfied"
    assert select(CANDIDATES) == select(CANDIDATES, risk_aversion=None) == select(CANDIDATES, risk_aversion=0.0)
    averse = select(CANDIDATES, risk_aversion=5.0)
    assert averse[0]["candidate_id"] == "b" and averse[0]["score"] == pytest.approx(3.0 - 0.5)


def test_decision_nan_score_ranks_last():
    # probability x value overflows to inf and risk x aversion to inf: the
    # score of "a" is NaN, and the worse but real score of "b" wins.
    candidates = [
        {"decision_id": "d", "candidate_id": "a", "response_probability": 1e300, "candidate_value": 1e300,
         "risk_score": 1e300},
        {"decision_id": "d", "candidate_id": "b", "response_probability": 1.0, "candidate_value": -5.0},
    ]
    rows = select(candidates, objective="probability_weighted_value", risk_aversion=1e10)
    assert rows[0]["candidate_id"] == "b" and rows[0]["score"] == -5.0


@pytest.mark.parametrize(
    "candidates, constraints, kw, exc, message",
    [
        (CANDIDATES, {}, {"risk_aversion": -1.0}, ValueError,
         "invalid argument: risk_aversion must be a nonnegative finite value"),
        (CANDIDATES, {}, {"risk_aversion": float("nan")}, ValueError,
         "invalid argument: risk_aversion must be a nonnegative finite value"),
        (CANDIDATES, {}, {"risk_aversion": "1"}, TypeError, r"^argument 'risk_aversion': "),
        (CANDIDATES[0], {}, {}, ValueError, r"^invalid type: map, expected a sequence at line 1 column 1$"),
        ([1], {}, {}, ValueError, r"^invalid type: integer `1`, expected a map at line 1 column 2$"),
        (CANDIDATES, [1.0], {}, ValueError, r"^invalid type: sequence, expected a map at line 1 column 1$"),
        ([{"candidate_id": "x"}], {}, {}, ValueError, "invalid argument: decision_id must be a string"),
    ],
)
def test_decision_refusals(candidates, constraints, kw, exc, message):
    with pytest.raises(exc) as info:
        n.deep_constrained_decision_select_value(json.dumps(candidates), "expected_value", json.dumps(constraints),
                                                 "best_available", **kw)
    text = str(info.value)
    assert __import__("re").search(message, text) if message.startswith("^") else text == message, text


def test_decision_fallback_raise_names_the_decision():
    with pytest.raises(ValueError, match="^invalid argument: no feasible candidates for decision d1$"):
        select(CANDIDATES[:2], constraints={"max_risk_score": 0.01}, fallback="raise")
    rows = select(CANDIDATES[:2], constraints={"max_risk_score": 0.01}, fallback="keep_best")
    assert rows[0]["reason_code"] == "fallback:keep_best"


CHOICES = [
    {"decision_id": "b", "candidate_id": "z", "candidate_value": 1, "utility": 2, "chosen": True, "nest_id": "n"},
    {"decision_id": "b", "candidate_id": "y", "candidate_value": 2, "utility": 1, "nest_id": "n"},
    {"decision_id": "b", "candidate_id": "x", "candidate_value": 3, "utility": 0.5, "nest_id": "m"},
    {"decision_id": "a", "candidate_id": "q", "candidate_value": 1, "utility": 1, "chosen": True, "nest_id": "m"},
    {"decision_id": "a", "candidate_id": "p", "candidate_value": 4, "utility": 3},
]


def test_choice_set_probabilities_sum_to_one_per_decision_and_nest():
    report = compact_json(n.deep_choice_set_transformer_report_value(json.dumps(CHOICES)))
    assert list(report) == ["predictions", "counterfactual_best", "calibration", "benchmark", "metadata"]
    by_decision, by_nest = {}, {}
    nest_of = {(c["decision_id"], c["candidate_id"]): c.get("nest_id") for c in CHOICES}
    for p in report["predictions"]:
        by_decision.setdefault(p["decision_id"], []).append(p["choice_probability"])
        nest = nest_of[(p["decision_id"], p["candidate_id"])]
        if nest is None:
            assert p["nested_probability"] is None
        else:
            by_nest.setdefault((p["decision_id"], nest), []).append(p["nested_probability"])
    # Choice probabilities come from the compute service's float32 softmax;
    # nest probabilities are computed in float64.
    for probs in by_decision.values():
        assert math.fsum(probs) == pytest.approx(1.0, abs=1e-6)
    for probs in by_nest.values():
        assert math.fsum(probs) == pytest.approx(1.0, abs=1e-12)
    assert len(by_nest) == 3
    assert {c["decision_id"]: c["candidate_id"] for c in report["counterfactual_best"]} == {"a": "p", "b": "z"}
    # A lower temperature sharpens the choice.
    cold = compact_json(n.deep_choice_set_transformer_report_value(json.dumps(CHOICES), temperature=0.1))
    best = lambda r: max(p["choice_probability"] for p in r["predictions"] if p["decision_id"] == "a")
    assert best(cold) > best(report)


@pytest.mark.parametrize(
    "text, kw, exc, message",
    [
        ("[]", {}, ValueError, "invalid argument: choice-set candidates cannot be empty"),
        (json.dumps(CHOICES), {"temperature": 0.0}, ValueError,
         "invalid argument: temperature must be finite and positive"),
        (json.dumps(CHOICES), {"temperature": None}, TypeError, "argument 'temperature': "),
        ('{"decision_id":"a"}', {}, ValueError, "invalid type: map, expected a sequence at line 1 column 1"),
        (json.dumps(CHOICES), {"backend": "quantum"}, ValueError, "invalid argument: unknown compute backend quantum"),
    ],
)
def test_choice_set_refusals(text, kw, exc, message):
    with pytest.raises(exc) as info:
        n.deep_choice_set_transformer_report_value(text, **kw)
    assert str(info.value).startswith(message)


def test_choice_set_overflow_names_the_candidate():
    huge = [dict(c) for c in CHOICES]
    huge[2]["utility"] = 1e300
    with pytest.raises(ValueError, match=r'^invalid argument: candidate "x" of decision "b" overflows the softmax: '
                                         r"utility 1e\+?300 over temperature 1 is beyond the 32-bit float range$"):
        n.deep_choice_set_transformer_report_value(json.dumps(huge))
    with pytest.raises(ValueError, match=r'^invalid argument: candidate "\w" of decision "a" overflows the softmax: '
                                         r".* over temperature 1e-300 is beyond the 32-bit float range$"):
        n.deep_choice_set_transformer_report_value(json.dumps(CHOICES), temperature=1e-300)


FIELD = [[1.0, 2.0, 3.0], [1.5, 2.5, 2.0], [2.0, 2.0, 2.5]]
COORDS = [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]]
EDGES = [(0, 1, 1.0), (1, 2, 0.5), (2, 0, 0.25)]


def test_neural_operator_prediction_shapes():
    report = compact_json(n.deep_graph_neural_operator_predict_value(
        json.dumps(FIELD), json.dumps(COORDS), EDGES, "[]", 0.3, 1.0))
    assert list(report) == ["future_field", "residual_field", "uncertainty_field", "metadata"]
    for key in ("future_field", "residual_field", "uncertainty_field"):
        assert len(report[key]) == 3 and all(len(r) == 3 for r in report[key])
    same = n.deep_graph_neural_operator_predict_value(
        json.dumps(FIELD), json.dumps(COORDS), [list(e) and e for e in EDGES], "[]", 0.3, 1.0, backend="cpu")
    assert compact_json(same)["future_field"] == report["future_field"]


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((json.dumps(FIELD), json.dumps(COORDS), EDGES, "[]", 1.5, 1.0), ValueError,
         "invalid argument: smoothing must be finite and between 0 and 1"),
        ((json.dumps(FIELD), json.dumps(COORDS), EDGES, "[]", 0.5, float("inf")), ValueError,
         "invalid argument: coordinate_scale must be finite"),
        (("[", "[", [(0, 1)], "[", 0.5, 1.0), ValueError, "expected tuple of length 3, but got tuple of length 2"),
        (("[", "[", [[0, 1, 1.0]], "[", 0.5, 1.0), TypeError, "argument 'edges': "),
        (("[", "[", "abc", "[", 0.5, 1.0), TypeError, "argument 'edges': Can't extract `str` to `Vec`"),
        (("[", "[", [(-1, 1, 1.0)], "[", 0.5, 1.0), OverflowError, ""),
        ((json.dumps(FIELD), json.dumps(COORDS), [(0, 3, 1.0)], "[]", 0.5, 1.0), ValueError,
         "invalid argument: edge source and target must reference field nodes"),
        ((json.dumps(FIELD), json.dumps(COORDS[:2]), EDGES, "[]", 0.5, 1.0), ValueError,
         "invalid argument: coordinates row count must match field node width"),
        ((json.dumps(FIELD), "[[1.0],[2.0],[3.0]]", EDGES, "[]", 0.5, 1.0), ValueError,
         "invalid argument: coordinates must be finite with at least two columns"),
        ((json.dumps(FIELD), json.dumps(COORDS), EDGES, "[] []", 0.5, 1.0), ValueError,
         "trailing characters at line 1 column 4"),
        ((json.dumps(FIELD), json.dumps(COORDS), EDGES, "[]", None, 1.0), TypeError, "argument 'smoothing': "),
    ],
)
def test_neural_operator_refusals(args, exc, message):
    with pytest.raises(exc) as info:
        n.deep_graph_neural_operator_predict_value(*args)
    assert str(info.value).startswith(message)


# ---- backends, dispatch report, benchmark ---------------------------------------------


def test_available_backend_lists_agree():
    deep = n.deep_available_backends_value()
    # Metal has no device on Linux, so it is not offered there.
    assert deep[0] == "cpu" and set(deep) <= {"cpu", "metal", "webgpu"} and len(set(deep)) == len(deep)
    assert n.graph_st_available_backends_value() == deep


def test_dispatch_report_on_cpu():
    text = n.deep_backend_dispatch_report_value("cpu", 4)
    report = compact_json(text)
    assert list(report) == ["requested", "selected", "operation", "len", "checksum", "expected_checksum",
                            "elapsed_ms", "accelerated"]
    assert report["requested"] == report["selected"] == "cpu" and report["operation"] == "vector_add_f32"
    assert report["len"] == 4 and report["checksum"] == report["expected_checksum"] == 12
    assert report["accelerated"] is False
    zero = compact_json(n.deep_backend_dispatch_report_value(backend="CPU", len=0))
    assert zero["len"] == 1 and zero["checksum"] == 0 and zero["selected"] == "cpu"
    # The same self-check as the compute service's own function.
    mine = compact_json(n.deep_backend_dispatch_report_value("cpu", 10))
    theirs = compact_json(n.accelerator_dispatch_report_value("cpu", 10))
    mine.pop("elapsed_ms"), theirs.pop("elapsed_ms")
    assert mine == theirs


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (("quantum",), ValueError, "invalid argument: unknown compute backend quantum; expected auto, cpu, cuda, "
                                   "directml, rocm (or hip), metal, or webgpu"),
        (("cpu", -1), OverflowError, None),
        (("cpu", 1.5), TypeError, "argument 'len': "),
        ((1,), TypeError, "argument 'backend': 'int' object cannot be converted to 'PyString'"),
    ],
)
def test_dispatch_report_refusals(args, exc, message):
    with pytest.raises(exc) as info:
        n.deep_backend_dispatch_report_value(*args)
    if message is not None:
        assert str(info.value).startswith(message)
    with pytest.raises(TypeError, match=r"deep_backend_dispatch_report_value\(\)"):
        n.deep_backend_dispatch_report_value(colour="red")


def test_operator_benchmark_report():
    report = compact_json(n.deep_neural_operator_synthetic_benchmark_value())
    assert list(report) == ["operator_rmse", "pointwise_mlp_rmse", "improvement", "metadata"]


NAMES = [
    "graph_compute_directional_features", "graph_validate_directed_metapath",
    "graph_materialize_source_target_pair_nodes", "deep_response_curve_fit_value",
    "deep_response_curve_predict_value", "deep_event_outcome_fit_value", "deep_event_outcome_predict_value",
    "deep_directional_pair_fit_value", "deep_directional_pair_predict_value",
    "deep_directional_pair_predict_artifact_value", "deep_service_residual_fit_value",
    "deep_service_residual_predict_value", "deep_temporal_entity_fit_value", "deep_temporal_entity_predict_value",
    "deep_constrained_decision_select_value", "deep_choice_set_transformer_report_value",
    "deep_graph_neural_operator_predict_value", "deep_available_backends_value",
    "graph_st_available_backends_value", "deep_backend_dispatch_report_value",
    "deep_neural_operator_synthetic_benchmark_value",
]


@pytest.mark.parametrize("name", NAMES)
def test_docstring_is_signature_then_description(name):
    fn = getattr(n, name)
    assert name in n.__all__
    assert fn.__text_signature__ is not None and fn.__text_signature__.startswith("(")
    assert fn.__doc__.strip()  # a short description follows the signature
