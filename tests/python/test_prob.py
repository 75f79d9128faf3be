"""Probabilistic scores, conformal radii and the calibration report from Python."""

import json
import math

import numpy as np
import pytest

import ostrel._native as native
from lock_regions import unlocked_regions

RNG = np.random.default_rng(39)
NAN = float("nan")
SPLIT = (1, 1, 2, 2)


def pinball_ref(a, p, q, w=None):
    e = np.asarray(a, float) - np.asarray(p, float)
    loss = np.maximum(q * e, (q - 1) * e)
    w = np.ones_like(e) if w is None else np.asarray(w, float)
    return float((w * loss).sum() / w.sum())


# ---- score values ------------------------------------------------------------------


def test_score_values():
    assert native.prob_pinball_loss_value([1, 2], [0, 0], 0.5) == 0.75
    assert native.prob_crps_approximation_value([1], [0.5], [[0]]) == 1.0
    assert native.prob_brier_score_value([0, 1], [0.0, 1.0]) == 0.0
    assert native.prob_brier_score_value([-0.0, 1], [1.0, 1.0]) == 0.5  # -0.0 counts as 0
    assert native.prob_weighted_interval_score_value([1], [1], [(0.2, [0], [2])]) == pytest.approx(0.2 / 0.6)
    # A perfect median and one interval (alpha 0.2, width 1) covering every actual: 1/6.
    actual = [1.0, 2.0, 3.0, 4.0]
    lower = [a - 0.5 for a in actual]
    upper = [a + 0.5 for a in actual]
    assert native.prob_weighted_interval_score_value(actual, actual, [(0.2, lower, upper)]) == pytest.approx(1 / 6)
    # Bounds are inclusive; the width is the mean of upper - lower.
    assert native.prob_interval_coverage_value([0, 2, 3], [0, 1, 1], [1, 2, 2]) == pytest.approx(2 / 3)
    assert native.prob_mean_interval_width_value([0, 1], [2, 4]) == 2.5


def test_weighted_scores_match_numpy():
    n = 2000
    a, p = RNG.normal(size=n), RNG.normal(size=n)
    w = RNG.uniform(0, 2, size=n)
    w[::7] = 0.0  # zero weights are fine while one weight is positive
    assert native.prob_pinball_loss_value(a, p, 0.3, sample_weight=w) == pytest.approx(pinball_ref(a, p, 0.3, w), rel=1e-12)
    assert native.prob_pinball_loss_value(a, p, 0.3, None, None) == native.prob_pinball_loss_value(a, p, 0.3, sample_weight=np.ones(n))
    lo, hi = p - 0.5, p + 0.8
    cov = ((lo <= a) & (a <= hi)) * w
    assert native.prob_interval_coverage_value(a, lo, hi, sample_weight=w) == pytest.approx(cov.sum() / w.sum(), rel=1e-12)
    t = (RNG.uniform(size=n) > 0.5).astype(float)
    prob = RNG.uniform(size=n)
    assert native.prob_brier_score_value(t, prob, "cpu", w) == pytest.approx((w * (prob - t) ** 2).sum() / w.sum(), rel=1e-12)


def test_weights_near_the_largest_double_give_the_scores_of_small_weights():
    a, p = [1.0, 2.0, 3.0], [0.0, 2.5, 3.0]
    lo, hi = [0.0, 2.5, 2.0], [1.5, 3.0, 4.0]
    t, prob = [0.0, 1.0, 1.0], [0.5, 0.5, 1.0]
    for huge, small in [([1e308, 1e308, 1e308], [1.0, 1.0, 1.0]), ([1.7e308, 0.0, 8.5e307], [2.0, 0.0, 1.0])]:
        for arrays in (False, True):  # lists and arrays take the checked and the fused passes
            h = np.array(huge) if arrays else huge
            assert native.prob_brier_score_value(t, prob, sample_weight=h) == pytest.approx(
                native.prob_brier_score_value(t, prob, sample_weight=small), rel=1e-15)
            assert native.prob_pinball_loss_value(a, p, 0.3, sample_weight=h) == pytest.approx(
                native.prob_pinball_loss_value(a, p, 0.3, sample_weight=small), rel=1e-15)
            assert native.prob_interval_coverage_value(a, lo, hi, sample_weight=h) == pytest.approx(
                native.prob_interval_coverage_value(a, lo, hi, sample_weight=small), rel=1e-15)
            assert native.prob_mean_interval_width_value(lo, hi, sample_weight=h) == pytest.approx(
                native.prob_mean_interval_width_value(lo, hi, sample_weight=small), rel=1e-15)
    assert native.prob_brier_score_value([0.0, 1.0], [0.5, 0.5], sample_weight=[1e308, 1e308]) == 0.25


@pytest.mark.parametrize("call, name", [
    (lambda: native.prob_pinball_loss_value([1e308], [-1e308], 0.5), "pinball loss"),
    (lambda: native.prob_pinball_loss_value([1e308], [-1e308], 0.5, sample_weight=[1.0]), "pinball loss"),
    (lambda: native.prob_crps_approximation_value([1e308], [0.5], [[-1e308]]), "CRPS approximation"),
    (lambda: native.prob_crps_approximation_value(np.array([1e308]), [0.5], np.array([[-1e308]])),
     "CRPS approximation"),
    (lambda: native.prob_weighted_interval_score_value([1e308], [-1e308], [(0.2, [-1e308], [1e308])]),
     "weighted interval score"),
    (lambda: native.prob_mean_interval_width_value([-1e308], [1e308]), "mean interval width"),
])
def test_scores_that_overflow_are_refused(call, name):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == f"invalid input: {name} is not finite"


def test_crps_and_wis_match_numpy():
    n, levels = 50, np.array([0.1, 0.5, 0.9, 0.3])  # unsorted levels are allowed
    a = RNG.normal(size=n)
    preds = RNG.normal(size=(n, levels.size))
    e = a[:, None] - preds
    crps = 2 * np.maximum(levels * e, (levels - 1) * e).sum() / e.size
    assert native.prob_crps_approximation_value(a, levels, preds.tolist()) == pytest.approx(crps, rel=1e-12)
    med = a + RNG.normal(size=n) * 0.1
    intervals = [(alpha, med - h, med + h) for alpha, h in [(0.2, 1.0), (0.5, 0.4)]]
    s = 0.5 * np.abs(a - med).sum()
    for alpha, lo, hi in intervals:
        s += alpha / 2 * ((hi - lo) + 2 / alpha * np.maximum(lo - a, 0) + 2 / alpha * np.maximum(a - hi, 0)).sum()
    wis = s / ((0.5 + sum(i[0] for i in intervals) / 2) * n)
    assert native.prob_weighted_interval_score_value(a, med, intervals) == pytest.approx(wis, rel=1e-12)


@pytest.mark.parametrize("actual,counts", [
    (1.5, [0, 0, 1, 0]),   # level 0.5 -> bin 2
    (-1.0, [1, 0, 0, 0]),  # below the first prediction
    (5.0, [0, 0, 0, 1]),   # above all: level 0.9 -> bin 3
    (1.0, [0, 0, 1, 0]),   # equal to a prediction reaches it
])
def test_pit_bins(actual, counts):
    text = native.prob_pit_bins_value([actual], [0.1, 0.5, 0.9], [[0, 1, 2]], 4)
    assert text == json.dumps({"edges": [0.0, 0.25, 0.5, 0.75, 1.0], "counts": counts}, separators=(",", ":"))


def test_pit_last_level_is_not_the_top_bin():
    h = json.loads(native.prob_pit_bins_value([9.0], [0.1, 0.5, 0.9], [[0, 1, 2]], 20))
    assert h["counts"][18] == 1 and sum(h["counts"]) == 1
    assert h["edges"][0] == 0.0 and h["edges"][-1] == 1.0 and len(h["edges"]) == 21


# ---- score refusals, in check order ---------------------------------------------------

SCORE_REFUSALS = [
    (native.prob_pinball_loss_value, ([NAN], [1], 0.5), {}, "actual must contain only finite values"),
    (native.prob_pinball_loss_value, ([1], [], 0.5), {}, "actual and prediction must have the same length"),
    (native.prob_pinball_loss_value, ([], [], 0.5), {}, "actual and prediction must contain at least one value"),
    (native.prob_pinball_loss_value, ([1], [1], 1.0), {}, "quantile must be finite and strictly between zero and one"),
    (native.prob_pinball_loss_value, ([1], [1], 0.0), {}, "quantile must be finite and strictly between zero and one"),
    # the backend is reported before a bad weight
    (native.prob_pinball_loss_value, ([1], [1], 0.5), {"backend": "bogus", "sample_weight": [-1]},
     "unknown compute backend bogus; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"),
    (native.prob_pinball_loss_value, ([1, 2, 3], [1, 2, 3], 0.5), {"sample_weight": []},
     "actual and sample_weight must have the same length"),
    (native.prob_pinball_loss_value, ([1, 2], [1, 2], 0.5), {"sample_weight": [0, 0]},
     "sample_weight must contain at least one positive value"),
    (native.prob_pinball_loss_value, ([1, 2], [1, 2], 0.5), {"sample_weight": [1, -0.5]}, "sample_weight must be nonnegative"),
    (native.prob_pinball_loss_value, ([1], [1], 0.5), {"sample_weight": [NAN]}, "sample_weight must contain only finite values"),
    # coverage: weights before the backend
    (native.prob_interval_coverage_value, ([1], [2], [0]), {}, "lower bounds must be less than or equal to upper bounds"),
    (native.prob_interval_coverage_value, ([1], [0], [2]), {"backend": "bogus", "sample_weight": [-1]},
     "sample_weight must be nonnegative"),
    (native.prob_interval_coverage_value, ([1], [0], [2]), {"backend": "metal"},
     "requested compute backend metal is not available in this build; available backends: {available}"),
    (native.prob_interval_coverage_value, ([1], [0, 1], [2]), {}, "actual and lower must have the same length"),
    (native.prob_mean_interval_width_value, ([NAN], [1]), {}, "actual must contain only finite values"),
    (native.prob_mean_interval_width_value, ([1, 2], [3]), {}, "actual and upper must have the same length"),
    (native.prob_mean_interval_width_value, ([1, 2], [3, 4]), {"sample_weight": [1]}, "actual and sample_weight must have the same length"),
    (native.prob_brier_score_value, ([0.5], [0.5]), {}, "targets must contain only zero and one"),
    (native.prob_brier_score_value, ([1], [1.5]), {}, "probabilities must be between zero and one"),
    (native.prob_brier_score_value, ([1], [0.5]), {"backend": "bogus", "sample_weight": [-1]}, "sample_weight must be nonnegative"),
    (native.prob_crps_approximation_value, ([], [0.5], []), {}, "actual must contain at least one value"),
    (native.prob_crps_approximation_value, ([1], [0.5], []), {}, "actual and predictions must have the same row count"),
    (native.prob_crps_approximation_value, ([1], [1.0], [[1, 2]]), {}, "alpha must be finite and in (0, 1)"),
    (native.prob_crps_approximation_value, ([1], [0.5], [[1, 2]]), {}, "each prediction row must match quantiles length"),
    (native.prob_crps_approximation_value, ([1], [0.5], [[NAN]]), {}, "prediction row must contain only finite values"),
    (native.prob_crps_approximation_value, ([NAN], [0.5], [[1]]), {}, "actual must contain only finite values"),
    # no levels: no score to give (empty rows pass the row checks)
    (native.prob_crps_approximation_value, ([1], [], [[]]), {}, "quantiles must contain at least one value"),
    (native.prob_pit_bins_value, ([1], [], [[]], 4), {}, "quantiles must contain at least one value"),
    (native.prob_pit_bins_value, ([1], [0.5], [[1]], 0), {}, "bins must be positive"),
    (native.prob_pit_bins_value, ([1], [0.5], [[1]], 4, "bogus"), {},
     "unknown compute backend bogus; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"),
    (native.prob_weighted_interval_score_value, ([1], [1, 2], []), {}, "actual and median must have the same length"),
    (native.prob_weighted_interval_score_value, ([1], [1], []), {}, "intervals must contain at least one central interval"),
    (native.prob_weighted_interval_score_value, ([1], [1], [(0.0, [0], [2])]), {}, "alpha must be finite and in (0, 1)"),
    (native.prob_weighted_interval_score_value, ([1], [1], [(0.2, [0, 1], [2])]), {}, "actual and lower must have the same length"),
    (native.prob_weighted_interval_score_value, ([1], [1], [(0.2, [3], [2])]), {}, "lower bounds must be less than or equal to upper bounds"),
]


@pytest.mark.parametrize("fn,args,kwargs,message", SCORE_REFUSALS)
def test_score_refusals(fn, args, kwargs, message):
    if "{available}" in message:
        # Listing first makes the list in the message deterministic.
        caps = json.loads(native.accelerator_capabilities_value())["backends"]
        listed = [e["backend"] for e in caps if e["available"] and e["backend"] in ("cpu", "webgpu")]
        message = message.replace("{available}", ", ".join(listed))
    with pytest.raises(ValueError) as err:
        fn(*args, **kwargs)
    assert str(err.value) == "invalid input: " + message


CONVERSION_REFUSALS = [
    (lambda: native.prob_pinball_loss_value("abc", [1], 0.5), TypeError, "argument 'actual': "),
    (lambda: native.prob_pinball_loss_value([1], [1], "x"), TypeError, "argument 'quantile': "),
    (lambda: native.prob_pinball_loss_value([1], [1], 0.5, 3), TypeError, "argument 'backend': "),
    (lambda: native.prob_weighted_interval_score_value([1], [1], [(0.2, [0])]), ValueError,
     "expected tuple of length 3, but got tuple of length 2"),
    (lambda: native.prob_weighted_interval_score_value([1], [1], [[0.2, [0], [2]]]), TypeError, "argument 'intervals': "),
    (lambda: native.prob_pit_bins_value([1], [0.5], [[1]], -1), OverflowError, ""),
    (lambda: native.prob_pit_bins_value([1], [0.5], [[1]], 2 ** 64), OverflowError, ""),
    (lambda: native.prob_group_conformal_residual_quantiles_value([1], [1], [1], 0.1, *SPLIT), TypeError,
     "argument 'groups': "),
    (lambda: native.prob_split_conformal_residual_quantile_value([1], [1], 0.1, 1, 1, 2, -2), OverflowError, ""),
    (lambda: native.prob_benchmark_calibration_report_fields_value([1], [0], [2], [-1], ["a"]), OverflowError, ""),
    (lambda: native.prob_benchmark_calibration_report_fields_value([1], [0], [2], [1], [1]), TypeError,
     "argument 'spatial_blocks': "),
    (lambda: native.prob_pinball_loss_value([1], 0.5), TypeError, ""),  # missing argument
]


@pytest.mark.parametrize("call,exc,prefix", CONVERSION_REFUSALS)
def test_conversion_refusals(call, exc, prefix):
    with pytest.raises(exc) as err:
        call()
    assert type(err.value) is exc
    assert str(err.value).startswith(prefix)
    if exc is not TypeError:
        assert not str(err.value).startswith("argument")


def test_sequences_and_arrays_convert_alike():
    a = RNG.normal(size=301)
    p = RNG.normal(size=301)
    ref = native.prob_pinball_loss_value(a.tolist(), p.tolist(), 0.7)
    forms = [
        (a, p), (tuple(a.tolist()), p), (a[::1].copy(), list(p)),
        (np.asarray(a, order="F"), p),
        (np.concatenate([a, a])[::2][:301] * 0 + a, p),  # a fresh array of the same values
        (list(map(np.float64, a)), p),
    ]
    for x, y in forms:
        assert native.prob_pinball_loss_value(x, y, 0.7) == ref
    strided = np.repeat(a, 2)[::2]  # not contiguous
    assert native.prob_pinball_loss_value(strided, p, 0.7) == ref
    assert native.prob_pinball_loss_value(a.astype(np.float32), p, 0.7) == native.prob_pinball_loss_value(
        [float(v) for v in a.astype(np.float32)], p, 0.7)
    assert native.prob_pinball_loss_value([1, 2], [0, 0], 0.5) == 0.75  # ints go through float()
    assert native.prob_pinball_loss_value(a.astype(">f8"), p, 0.7) == ref  # foreign byte order
    assert native.prob_pinball_loss_value(np.array([1.0, 2.0]), np.array([0.0, 0.0]), 0.5) == 0.75


def test_quantile_row_matrices_convert_like_lists():
    # A C-contiguous float64 matrix is read in place; every other form takes
    # the list conversion. All give the same bits, and the same refusals.
    a = RNG.normal(size=40_000)  # several blocks of rows
    levels = np.array([0.1, 0.3, 0.5, 0.7, 0.9])
    rows = np.sort(a[:, None] + RNG.normal(size=(a.size, 5)), axis=1)
    crps = native.prob_crps_approximation_value(a, levels, rows.tolist())
    pit = native.prob_pit_bins_value(a, levels, rows.tolist(), 7)
    for form in [rows, np.asfortranarray(rows), rows[:, ::-1][:, ::-1], rows.astype(">f8"), list(rows)]:
        assert native.prob_crps_approximation_value(a, levels, form) == crps
        assert native.prob_pit_bins_value(a, levels, form, 7) == pit
    assert native.prob_pit_bins_value(a, levels, rows, 2000) == native.prob_pit_bins_value(a, levels, rows.tolist(), 2000)
    with pytest.raises(TypeError, match="^argument 'predictions': "):
        native.prob_crps_approximation_value([1.0], [0.5], np.zeros((1, 1, 1)))
    with pytest.raises(ValueError, match="each prediction row must match quantiles length"):
        native.prob_crps_approximation_value(a, levels, rows[:, :4])
    lo, hi = a - 1.0, a + RNG.uniform(0, 2, a.size)
    assert native.prob_weighted_interval_score_value(a, a, [(0.2, lo, hi)]) == native.prob_weighted_interval_score_value(
        a.tolist(), a.tolist(), [(0.2, lo.tolist(), hi.tolist())])


def with_value(x, i, v):
    x = np.array(x, dtype=float)
    x[i] = v
    return x


N_ORDER = 40_000  # checks and sums share one pass over several blocks
A, P = RNG.normal(size=N_ORDER), RNG.normal(size=N_ORDER)
W = RNG.uniform(0.5, 1.0, N_ORDER)
LO, HI = P - 1.0, P + 1.0
T = (RNG.uniform(size=N_ORDER) < 0.5).astype(float)
PR = RNG.uniform(size=N_ORDER)
ROWS = np.sort(P[:, None] + RNG.normal(size=(N_ORDER, 3)), axis=1)


# Several violations at once, the later check's violation at an earlier row:
# the first failing check in the documented order decides the message.
@pytest.mark.parametrize("call, message", [
    (lambda: native.prob_pinball_loss_value(with_value(A, -1, NAN), with_value(P, 0, NAN), 2.0, "bogus"),
     "actual must contain only finite values"),
    (lambda: native.prob_pinball_loss_value(A, with_value(P, 9, NAN), 2.0, sample_weight=with_value(W, 0, -1)),
     "prediction must contain only finite values"),
    (lambda: native.prob_pinball_loss_value(A, P, 0.3, "bogus", sample_weight=with_value(W, 0, NAN)),
     "unknown compute backend bogus"),
    (lambda: native.prob_pinball_loss_value(A, P, 0.3, sample_weight=with_value(with_value(W, 5, NAN), 1, -1)),
     "sample_weight must contain only finite values"),
    (lambda: native.prob_pinball_loss_value(A, P, 0.3, sample_weight=np.zeros(N_ORDER)),
     "sample_weight must contain at least one positive value"),
    (lambda: native.prob_interval_coverage_value(A, with_value(with_value(LO, -1, NAN), 0, 9.0), with_value(HI, 3, NAN)),
     "lower must contain only finite values"),
    (lambda: native.prob_interval_coverage_value(A, with_value(LO, 0, 9.0), with_value(HI, -1, NAN)),
     "upper must contain only finite values"),
    (lambda: native.prob_interval_coverage_value(A, with_value(LO, -1, 9.0), HI, "bogus", with_value(W, 0, -1)),
     "lower bounds must be less than or equal to upper bounds"),
    (lambda: native.prob_interval_coverage_value(A, LO, HI, "bogus", with_value(W, 0, -1)),
     "sample_weight must be nonnegative"),
    (lambda: native.prob_mean_interval_width_value(with_value(LO, -1, NAN), with_value(HI, 0, NAN)),
     "actual must contain only finite values"),
    (lambda: native.prob_brier_score_value(with_value(T, -1, 0.5), with_value(PR, 0, 2.0), "bogus"),
     "targets must contain only zero and one"),
    (lambda: native.prob_brier_score_value(T, with_value(PR, -1, -0.1), sample_weight=with_value(W, 0, NAN)),
     "probabilities must be between zero and one"),
    (lambda: native.prob_brier_score_value(T, PR, "bogus", with_value(W, -1, -1)),
     "sample_weight must be nonnegative"),
    (lambda: native.prob_crps_approximation_value(with_value(A, 0, NAN), [0.2, 0.5, 0.8], with_value(ROWS, (-1, 2), NAN)),
     "prediction row must contain only finite values"),
    (lambda: native.prob_crps_approximation_value(with_value(A, -1, NAN), [0.2, 0.5, 0.8], ROWS, "bogus"),
     "actual must contain only finite values"),
    (lambda: native.prob_pit_bins_value(with_value(A, 0, NAN), [0.2, 0.5, 0.8], with_value(ROWS, (-1, 0), NAN), 4),
     "prediction row must contain only finite values"),
    (lambda: native.prob_pit_bins_value(A, [0.2, 0.5, 0.8], ROWS, 0, "bogus"), "bins must be positive"),
    (lambda: native.prob_weighted_interval_score_value(A, P, [(0.2, with_value(LO, 0, 9.0), HI), (2.0, LO, HI)]),
     "lower bounds must be less than or equal to upper bounds"),
    (lambda: native.prob_weighted_interval_score_value(A, P, [(0.2, LO, HI), (2.0, with_value(LO, 0, NAN), HI)]),
     "alpha must be finite and in (0, 1)"),
    (lambda: native.prob_weighted_interval_score_value(A, with_value(P, -1, NAN), [(0.2, with_value(LO, 0, NAN), HI)]),
     "median must contain only finite values"),
])
def test_first_failing_check_decides_the_message(call, message):
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value).startswith("invalid input: " + message)


def test_float_list_reads_items_as_iteration_does():
    class Growing:
        # float() of this item appends to the list being converted; the
        # appended item is read too, as iterating the list would.
        def __init__(self, target):
            self.target = target

        def __float__(self):
            self.target.append(3.0)
            return 1.0

    actual = [0.0]
    actual.append(Growing(actual))
    assert native.prob_mean_interval_width_value(actual, [5.0, 5.0, 5.0]) == pytest.approx((5 + 4 + 2) / 3)
    with pytest.raises(TypeError, match="^argument 'lower': "):
        native.prob_mean_interval_width_value([1.0, "x"], [2.0, 2.0])
    with pytest.raises(TypeError, match="^argument 'actual': "):
        native.prob_pinball_loss_value(np.zeros((2, 2)), [1, 2], 0.5)


# ---- conformal radii -----------------------------------------------------------------


def test_split_radius_values():
    r = list(range(1, 11))
    assert native.prob_split_conformal_residual_quantile_value(r, [0] * 10, 0.2, *SPLIT) == 9.0
    assert native.prob_split_conformal_residual_quantile_value([1, 2, 3], [1, 1, 1], 0.1, 1, 1, 2, 2) == 2.0
    assert native.prob_split_conformal_residual_quantile_value([0, 1, 2, 3], [0] * 4, 0.5, *SPLIT) == 2.0
    # Positions far beyond the rows: accepted, every row used.
    assert native.prob_split_conformal_residual_quantile_value([1, 2, 3], [1, 1, 1], 0.1, 1, 100, 200, 200) == 2.0
    m = 200
    res = RNG.exponential(size=m)
    for alpha in (0.05, 0.1, 0.37):
        k = math.ceil((1 - alpha) * (m + 1))
        expected = np.sort(res)[min(max(k, 1), m) - 1]
        assert native.prob_split_conformal_residual_quantile_value(res, np.zeros(m), alpha, *SPLIT) == expected


def test_weighted_radius_has_no_correction():
    assert native.prob_weighted_conformal_residual_quantile_value([1, 2, 3], [0, 0, 0], [1, 1, 2], 0.5, *SPLIT) == 2.0
    # Equal weights: first residual whose running count reaches (1 - alpha) n = 9, not the split rank 10.
    r = list(range(1, 11))
    assert native.prob_weighted_conformal_residual_quantile_value(r, [0] * 10, [1] * 10, 0.1, *SPLIT) == 9.0
    assert native.prob_split_conformal_residual_quantile_value(r, [0] * 10, 0.1, *SPLIT) == 10.0


def test_group_radii_text():
    text = native.prob_group_conformal_residual_quantiles_value(
        [1.0, 2.0, 3.0, 0.5], [0.0] * 4, ["b", "B", "b", "a\"q"], 0.5, *SPLIT)
    assert text == '{"B":2.0,"a\\"q":0.5,"b":3.0}'  # byte order, equal labels merged, escaped
    assert list(json.loads(text)) == ["B", 'a"q', "b"]


def test_rolling_origin_radii():
    a, p = [5.0, 1.0, 2.0, 9.0], [0.0] * 4
    assert native.prob_rolling_origin_conformal_residual_quantiles_value(a, p, [3, 2], 0.5) == [
        native.prob_split_conformal_residual_quantile_value(a[:3], p[:3], 0.5, 1, 1, 3, 3),
        native.prob_split_conformal_residual_quantile_value(a[:2], p[:2], 0.5, 1, 1, 2, 2),
    ]


def test_nearest_radii():
    cx, cy = [1.0, -1.0, 5.0, 0.0], [0.0, 0.0, 0.0, 3.0]
    actual, pred = [7.0, 3.0, 9.0, 1.0], [0.0] * 4
    call = native.prob_nearest_conformal_residual_quantiles_value
    # Two points at distance 1: the first in calibration order is taken.
    assert call(actual, pred, cx, cy, [0.0], [0.0], 1, 0.5, *SPLIT) == [7.0]
    # More neighbours than points: all of them, for every query.
    everything = native.prob_split_conformal_residual_quantile_value(actual, pred, 0.2, *SPLIT)
    assert call(actual, pred, cx, cy, [0.0, 50.0], [0.0, 9.0], 99, 0.2, *SPLIT, backend="cpu") == [everything] * 2


def test_nearest_radii_match_numpy():
    m, q, k, alpha = 300, 40, 12, 0.2
    cx, cy = RNG.uniform(size=m), RNG.uniform(size=m)
    qx, qy = RNG.uniform(size=q), RNG.uniform(size=q)
    res = RNG.exponential(size=m)
    got = native.prob_nearest_conformal_residual_quantiles_value(res, np.zeros(m), cx, cy, qx, qy, k, alpha, *SPLIT)
    for j in range(q):
        d = (cy - qy[j]) ** 2 + (cx - qx[j]) ** 2
        near = np.argsort(d, kind="stable")[:k]
        pos = min(max(math.ceil((1 - alpha) * (k + 1)), 1), k) - 1
        assert got[j] == np.sort(res[near])[pos]


CONFORMAL_REFUSALS = [
    (native.prob_split_conformal_residual_quantile_value, ([1], [1], 2.0, 0, 1, 2, 2), "training split must contain at least one row"),
    (native.prob_split_conformal_residual_quantile_value, ([1], [1], 0.1, 2, 1, 2, 2), "training rows must end before calibration rows start"),
    (native.prob_split_conformal_residual_quantile_value, ([1], [1], 0.1, 1, 1, 1, 2), "calibration split must contain at least one row"),
    (native.prob_split_conformal_residual_quantile_value, ([1], [1], 0.1, 1, 1, 3, 2), "calibration rows must end before test rows start"),
    (native.prob_split_conformal_residual_quantile_value, ([1], [1], 1.0) + SPLIT, "alpha must be finite and in (0, 1)"),
    (native.prob_split_conformal_residual_quantile_value, ([1], [NAN], NAN, 1, 1, 2, 2), "alpha must be finite and in (0, 1)"),
    (native.prob_split_conformal_residual_quantile_value, ([], [], 0.1) + SPLIT, "actual and prediction must contain at least one value"),
    (native.prob_weighted_conformal_residual_quantile_value, ([1], [1], [1, 2], 0.1) + SPLIT, "actual and weights must have the same length"),
    (native.prob_weighted_conformal_residual_quantile_value, ([1], [1], [NAN], 0.1) + SPLIT, "weights must contain only finite values"),
    (native.prob_weighted_conformal_residual_quantile_value, ([1, 2], [1, 1], [1, 0], 0.1) + SPLIT, "weights must be positive"),
    (native.prob_group_conformal_residual_quantiles_value, ([1], [1], ["a", "b"], 0.1) + SPLIT, "groups length must match actual length"),
    (native.prob_rolling_origin_conformal_residual_quantiles_value, ([1, 2], [1, 2], [], 0.1), "cutoffs must contain at least one cutoff"),
    (native.prob_rolling_origin_conformal_residual_quantiles_value, ([1, 2], [1, 2], [0], 0.1), "each cutoff must be inside the calibration history"),
    (native.prob_rolling_origin_conformal_residual_quantiles_value, ([1, 2], [1, 2], [2, 3], 0.1), "each cutoff must be inside the calibration history"),
    (native.prob_rolling_origin_conformal_residual_quantiles_value, ([1, 2], [1, 2], [1], 0.1), "calibration split must contain at least one row"),
    (native.prob_rolling_origin_conformal_residual_quantiles_value, ([1, 2], [1, 2], [2], 0.0), "alpha must be finite and in (0, 1)"),
    (native.prob_nearest_conformal_residual_quantiles_value, ([1], [1], [0], [0], [0], [0], 1, 5.0, 0, 0, 0, 0, "bogus"),
     "unknown compute backend bogus; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"),
    (native.prob_nearest_conformal_residual_quantiles_value, ([1], [1], [0], [0], [0], [0], 1, 0.1, 0, 0, 0, 0),
     "training split must contain at least one row"),
    (native.prob_nearest_conformal_residual_quantiles_value, ([1], [1], [0], [0, 1], [0], [0], 1, 0.1) + SPLIT,
     "calibration_x and calibration_y must have the same length"),
    (native.prob_nearest_conformal_residual_quantiles_value, ([1], [1], [0, 1], [0, 1], [0], [0], 1, 0.1) + SPLIT,
     "calibration_x and actual must have the same length"),
    (native.prob_nearest_conformal_residual_quantiles_value, ([1], [1], [0], [0], [], [], 1, 0.1) + SPLIT,
     "query_x and query_y must contain at least one value"),
    (native.prob_nearest_conformal_residual_quantiles_value, ([1], [1], [0], [0], [0], [0], 0, 0.1) + SPLIT,
     "neighbor_count must be positive"),
    (native.prob_nearest_conformal_residual_quantiles_value, ([1e308, 0], [-1e308, 0], [0, 1], [0, 0], [0], [0], 2, 0.1) + SPLIT,
     "residuals must contain only finite values"),
]


@pytest.mark.parametrize("fn,args,message", CONFORMAL_REFUSALS)
def test_conformal_refusals(fn, args, message):
    with pytest.raises(ValueError) as err:
        fn(*args)
    assert str(err.value) == "invalid input: " + message


# ---- benchmark report ------------------------------------------------------------------


def test_report_text():
    call = native.prob_benchmark_calibration_report_fields_value
    assert call([1, 5], [0, 0], [2, 2], [1, 1], ["a", "b"]) == (
        '{"coverage_by_horizon":{"1":0.5},"coverage_by_spatial_block":{"a":1.0,"b":0.0},'
        '"width_by_horizon":{"1":2.0},"residual_morans_i_after_calibration":null}')
    text = call([1, 5, 0], [0, 0, 0], [2, 2, 1], [10, 2, 10], ["north", "east", "north"], 0.12)
    assert text == (
        '{"coverage_by_horizon":{"2":0.0,"10":1.0},"coverage_by_spatial_block":{"east":0.0,"north":1.0},'
        '"width_by_horizon":{"2":2.0,"10":1.5},"residual_morans_i_after_calibration":0.12}')
    assert call([1], [0], [2], [3], ["z"], residual_morans_i_after_calibration=None).endswith(':null}')


@pytest.mark.parametrize("args,message", [
    (([], [], [], [], []), "actual and lower must contain at least one value"),
    (([1, 2, 3], [0] * 3, [4] * 3, [1, 2], ["a"] * 3), "horizons length must match actual length"),
    (([1, 2, 3], [0] * 3, [4] * 3, [1] * 3, ["a"] * 2), "spatial_blocks length must match actual length"),
    (([1], [0], [2], [1], ["a"], NAN), "residual_morans_i_after_calibration must be finite when provided"),
    (([1], [3], [2], [1], ["a"]), "lower bounds must be less than or equal to upper bounds"),
    (([1], [0], [INF := float("inf")], [1], ["a"]), "upper must contain only finite values"),
])
def test_report_refusals(args, message):
    with pytest.raises(ValueError) as err:
        native.prob_benchmark_calibration_report_fields_value(*args)
    assert str(err.value) == "invalid input: " + message


# ---- the interpreter lock ----------------------------------------------------------------


def test_lock_released_or_held_as_documented():
    n = 2000
    a, p = np.linspace(0, 1, n), np.linspace(1, 0, n)
    w = np.ones(n)
    released = [
        lambda: native.prob_pinball_loss_value(a, p, 0.3, sample_weight=w),
        lambda: native.prob_nearest_conformal_residual_quantiles_value(a, p, a, p, a, p, 5, 0.1, *SPLIT),
    ]
    held = [
        lambda: native.prob_split_conformal_residual_quantile_value(a, p, 0.1, *SPLIT),
        lambda: native.prob_rolling_origin_conformal_residual_quantiles_value(a, p, [n, n - 1], 0.1),
        lambda: native.prob_benchmark_calibration_report_fields_value(a, a, p + 1, [1] * n, ["a"] * n),
    ]
    for call in released:
        assert unlocked_regions(call)[0] > 0
    for call in held:
        assert unlocked_regions(call)[0] == 0
