"""The committed market forecaster text reads with Python's json: every
number form the writer uses (signed exponents, shortest single-precision
embeddings) is plain JSON, and the members come in their declared order."""

import json
import pathlib

import numpy as np

FIXTURE = pathlib.Path(__file__).parents[1] / "cpp" / "graph_st" / "fixtures" / "market_fitted.json"

MEMBERS = [
    "config", "lane_ids", "origin_ids", "destination_ids", "coordinates", "hierarchy_groups", "timestamps",
    "frequency", "relationships", "target_names", "primary_means", "secondary_means", "primary_scales",
    "primary_interval_radii", "interval_calibration_multiplier", "secondary_scales", "weekly_primary",
    "weekly_secondary", "primary_calendar_weights", "secondary_calendar_weights", "primary_history",
    "primary_observed", "secondary_history", "calendar_width", "last_calendar", "mix_coefficients",
    "cross_target_couplings", "last_mix", "neural_embeddings", "joint_heads", "expert_shift_calibration",
    "expert_labels",
]


def test_fixture_reads_with_python_json():
    text = FIXTURE.read_text(encoding="utf-8")
    assert "\n" not in text and ": " not in text  # compact
    value = json.loads(text)
    assert list(value) == MEMBERS
    assert value["coordinates"][3] == [1e-7, 1e16, 0.5, 0.25]
    # Embeddings are the shortest texts of their single-precision values.
    for v in (x for row in value["neural_embeddings"] for x in row):
        assert float(np.format_float_scientific(np.float32(v), unique=True)) == v
    assert value["neural_embeddings"][1][0] == 1e-7 and value["neural_embeddings"][3][1] == 1e20
