"""MarketPanelFrame from Python: argument forms, the coordinate and expert
JSON refusals, and the panel checks in their order."""

import inspect
import json
import math

import numpy as np
import pytest

from ostrel import _native as nat

MarketPanelFrame = nat.MarketPanelFrame
FRAME_ERR = "invalid graph temporal frame: "
NAN = math.nan


def args(**kw):
    """Two lanes over timestamps 1, 2, 3 with an empty calendar row per step."""
    a = dict(
        lane_ids=["ab", "ba"],
        timestamps=[1, 2, 3],
        target_names=["primary", "secondary"],
        primary=[[10.0, 20.0], [11.0, 21.0], [12.0, 22.0]],
        secondary=[[0.0, 0.0], [0.0, 0.0], [0.0, 0.0]],
        origin_ids=["a", "b"],
        destination_ids=["b", "a"],
        coordinates=[[0.0, 0.0, 1.0, 1.0], [1.0, 1.0, 0.0, 0.0]],
        calendar=[[], [], []],
    )
    a.update(kw)
    return a


def test_properties_and_accepted_forms():
    f = MarketPanelFrame(**args())
    assert f.lane_ids == ["ab", "ba"] and f.target_names == ["primary", "secondary"]
    f.lane_ids.append("x")  # a copy each time
    assert f.lane_ids == ["ab", "ba"]
    # Tuples, NumPy arrays read element by element, NaN primaries in a grouped
    # lane, mix with one feature, priors and labels, positional arguments.
    a = args(
        lane_ids=("ab", "ba"),
        timestamps=np.array([-7, 0, 5]),
        primary=np.array([[10.0, NAN], [11.0, NAN], [12.0, NAN]]),
        secondary=np.zeros((3, 2)),
        calendar=np.ones((3, 2)),
        hierarchy_groups=[[], ["g"]],
        mix=[[[0.5], [1.0]]] * 3,
        expert_priors_json='[{"version":"v","source_lane_id":"ab","target_lane_id":"ba","allowed":false,"weight":0.0}]',
        expert_labels_json='[{"lane_id":"ba","timestamp":5,"shift":"market","version":"v"}]',
        horizon=2,
        frequency="anything",
    )
    names = ["lane_ids", "timestamps", "target_names", "primary", "secondary", "origin_ids", "destination_ids",
             "coordinates", "calendar"]
    f = MarketPanelFrame(*[a.pop(n) for n in names], **a)
    assert f.lane_ids == ["ab", "ba"]
    assert str(inspect.signature(MarketPanelFrame)) == (
        "(lane_ids, timestamps, target_names, primary, secondary, origin_ids, destination_ids, coordinates, "
        "calendar, hierarchy_groups=None, mix=None, expert_priors_json='[]', expert_labels_json='[]', horizon=1, "
        "frequency='daily')")


@pytest.mark.parametrize(
    "kw, error, message",
    [
        (dict(lane_ids="ab"), TypeError, "argument 'lane_ids': Can't extract `str` to `Vec`"),
        (dict(timestamps=[1, 2.5, 3]), TypeError, "argument 'timestamps': "),
        (dict(primary=[[1.0, "x"]] * 3), TypeError, "argument 'primary': "),
        (dict(expert_priors_json=None), TypeError, "argument 'expert_priors_json': "),
        (dict(horizon=-1), OverflowError, ""),
        # Coordinate rows are checked before any JSON is read.
        (dict(coordinates=[[0.0, 0.0, 1.0], [1.0, 1.0, 0.0, 0.0]], expert_priors_json="{}"), ValueError,
         "each coordinate row must contain origin_x, origin_y, destination_x, destination_y"),
        (dict(expert_priors_json="{}"), ValueError,
         "invalid expert priors JSON: invalid type: map, expected a sequence at line 1 column 1"),
        (dict(expert_priors_json="[] x"), ValueError, "invalid expert priors JSON: trailing characters at line 1 column 4"),
        (dict(expert_labels_json='[{"lane_id":"ab","timestamp":1,"shift":"Market","version":"v"}]'), ValueError,
         "invalid expert labels JSON: unknown variant `Market`, expected one of `market`, `local_or_mix`, `no_shift`"),
    ],
)
def test_argument_refusals(kw, error, message):
    with pytest.raises(error) as e:
        MarketPanelFrame(**args(**kw))
    assert str(e.value).startswith(message)


LANES_ROWS = "market frame requires lanes and more rows than a positive horizon"
NAMES = "market frame requires two distinct nonempty target names"
DIMS = "market frame dimensions do not agree"
ORDER = "market timestamps must be strictly increasing"
CAL = "calendar features must be finite and rectangular"
TARGETS = "primary observations must be positive or NaN and secondary target nonnegative with shape [time, lane]"
COORDS = "lane coordinates must be finite"
MIX_SHAPE = "mix must have shape [time, lane, feature]"
MIX_VALUES = "mix features must be nonempty, finite, and rectangular"
PRIORS = "expert priors must reference known lanes with a nonnegative finite weight and version"
LABELS = "expert labels must reference a known lane, observed timestamp, and version"


def prior(**kw):
    p = dict(version="v", source_lane_id="ab", target_lane_id="ba", allowed=True, weight=1.0)
    p.update(kw)
    return json.dumps([p])


def label(**kw):
    x = dict(lane_id="ab", timestamp=2, shift="no_shift", version="v")
    x.update(kw)
    return json.dumps([x])


@pytest.mark.parametrize(
    "kw, message",
    [
        # The first failing check wins: each case also breaks a later one.
        (dict(horizon=3, target_names=["a", "a"]), LANES_ROWS),
        (dict(horizon=0), LANES_ROWS),
        (dict(lane_ids=[], origin_ids=[], destination_ids=[], coordinates=[]), LANES_ROWS),
        (dict(target_names=["a", "a"], timestamps=[1, 1, 2]), NAMES),
        (dict(target_names=["", "b"]), NAMES),
        (dict(target_names=["a"]), NAMES),
        (dict(calendar=[[], []], timestamps=[3, 2, 1]), DIMS),
        (dict(origin_ids=["a"]), DIMS),
        (dict(hierarchy_groups=[["g"]]), DIMS),
        (dict(timestamps=[1, 1, 2], calendar=[[1.0], [NAN], [1.0]]), ORDER),
        (dict(calendar=[[1.0], [1.0, 2.0], [1.0]], primary=[[0.0, 1.0]] * 3), CAL),
        (dict(calendar=[[math.inf], [1.0], [1.0]]), CAL),
        (dict(primary=[[0.0, 1.0]] * 3), TARGETS),
        (dict(primary=[[-0.0, 1.0]] * 3), TARGETS),
        (dict(primary=[[math.inf, 1.0]] * 3), TARGETS),
        (dict(secondary=[[-0.5, 0.0]] * 3), TARGETS),
        (dict(secondary=[[NAN, 0.0]] * 3), TARGETS),
        (dict(primary=[[1.0]] * 3), TARGETS),
        (dict(primary=[[1.0, NAN]] * 3, coordinates=[[0.0] * 4, [NAN] * 4]), "lane 'ba' has no observed primary values "
         "and no hierarchy group for partial pooling"),
        (dict(coordinates=[[0.0] * 4, [0.0, 0.0, math.inf, 0.0]], mix=[[[1.0]]]), COORDS),
        (dict(mix=[[[1.0], [1.0]]] * 2), MIX_SHAPE),
        (dict(mix=[[[1.0]]] * 3), MIX_SHAPE),
        (dict(mix=[[[1.0], []]] * 3), MIX_VALUES),
        (dict(mix=[[[], []]] * 3), MIX_VALUES),
        (dict(mix=[[[1.0], [NAN]]] * 3), MIX_VALUES),
        (dict(expert_priors_json=prior(target_lane_id="zz"), expert_labels_json=label(lane_id="zz")), PRIORS),
        (dict(expert_priors_json=prior(weight=-1.0)), PRIORS),
        (dict(expert_priors_json=prior(version="")), PRIORS),
        (dict(expert_labels_json=label(timestamp=4)), LABELS),
        (dict(expert_labels_json=label(version="")), LABELS),
    ],
)
def test_panel_checks_in_order(kw, message):
    with pytest.raises(ValueError) as e:
        MarketPanelFrame(**args(**kw))
    assert str(e.value) == FRAME_ERR + message


@pytest.mark.parametrize(
    "kw",
    [
        dict(timestamps=[1, 2], primary=[[1.0, 1.0]] * 2, secondary=[[0.0, -0.0]] * 2, calendar=[[], []]),
        dict(primary=[[1.0, NAN]] * 3, hierarchy_groups=[[], ["g"]]),  # its group may itself be empty
        dict(expert_priors_json=prior(weight=0.0, allowed=False)),
    ],
)
def test_panels_that_pass(kw):
    MarketPanelFrame(**args(**kw))


ARRAY_FORMS = {
    "lists": lambda rows: rows,
    "arrays": lambda rows: np.array(rows, dtype=np.float64),
    "fortran": lambda rows: np.asfortranarray(np.array(rows, dtype=np.float64)),
    "row_arrays": lambda rows: [np.array(r) for r in rows],
}


@pytest.mark.parametrize("form", ARRAY_FORMS)
def test_table_forms_fit_alike_and_ragged_tables_are_named(form):
    rng = np.random.default_rng(4)
    primary = (50.0 + 10.0 * rng.random((30, 3))).tolist()
    secondary = rng.integers(0, 5, (30, 3)).astype(float).tolist()
    calendar = [[float(t % 7 == 5), 0.5] for t in range(30)]
    base = dict(lane_ids=["ab", "ba", "ac"], timestamps=list(range(30)), origin_ids=["a", "b", "a"],
                destination_ids=["b", "a", "c"], coordinates=[[0.0, 0.0, 1.0, 1.0]] * 3, horizon=2)

    def fitted(p, s, c):
        model = nat.MarketStructureForecaster(neural_epochs=1, head_epochs=3)
        model.fit(MarketPanelFrame(**args(**base, primary=p, secondary=s, calendar=c)))
        return model.to_json()

    to = ARRAY_FORMS[form]
    assert fitted(to(primary), to(secondary), to(calendar)) == fitted(primary, secondary, calendar)
    # A ragged table beside tables of this form: the panel checks name the first fault.
    ragged_calendar = calendar[:4] + [[1.0]] + calendar[5:]
    ragged_secondary = secondary[:6] + [secondary[6][:2]] + secondary[7:]
    for p, s, c, message in ((to(primary), to(secondary), ragged_calendar, CAL),
                             (to(primary), ragged_secondary, to(calendar), TARGETS),
                             (to([r[:2] for r in primary]), to(secondary), to(calendar), TARGETS)):
        with pytest.raises(ValueError) as e:
            MarketPanelFrame(**args(**base, primary=p, secondary=s, calendar=c))
        assert str(e.value) == FRAME_ERR + message
