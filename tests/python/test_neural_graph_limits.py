"""Ctrl-C and size limits of the neural and graph families: long loops and
slow reads stop on Ctrl-C, and sizes the machine cannot hold are refused
with a ValueError naming them before anything is allocated."""
import re

import pytest

from child_runs import ctrl_c_runs

# A pipe whose writer trickles a byte now and then and never closes: a
# loader reading it can only end by Ctrl-C.
_SLOW_PIPE = """
    import os, tempfile, threading, time
    from ostrel import _native as n
    path = os.path.join(tempfile.mkdtemp(), "model.json")
    os.mkfifo(path)

    def feed():
        with open(path, "w") as w:
            while True:
                w.write(" ")
                w.flush()
                time.sleep(0.2)

    threading.Thread(target=feed, daemon=True).start()
"""

_LOADERS = [
    "n.GraphSageEncoder.load_artifact_json(path)",
    "n.Node2VecEncoder.load_artifact_json(path)",
    "n.NeuralEmbeddingFeatures.from_artifact(path)",
    "n.StandaloneGraphSageRegressor.load_artifact_json(path)",
    "n.StandaloneNode2VecLinkPredictor.load_artifact_json(path)",
    "n.DCRNNForecaster.load(path)",
    "n.GraphWaveNetForecaster.load(path)",
    "n.STAEformerForecaster.load(path)",
    "n.PropagationDelayGraphForecaster.load(path)",
    "n.PaperGraphTransformerForecaster.load(path)",
    "n.MarketStructureForecaster.load(path)",
]


def test_loaders_reading_a_slow_pipe_stop_on_ctrl_c():
    # Both faults show here: a loader that never notices Ctrl-C times out,
    # one that reports the interrupted read as a bad file exits with a
    # ValueError instead of the KeyboardInterrupt.
    reports = ctrl_c_runs([(_SLOW_PIPE, call) for call in _LOADERS], delay=0.5, timeout=20)
    for call, (report, seconds) in zip(_LOADERS, reports):
        assert report == "interrupted", call
        assert seconds < 5, call


_PANEL_FRAME = """
    import datetime, math
    from ostrel import ForecastFrame
    rows = [(s, (datetime.date(2024, 1, 1) + datetime.timedelta(days=d)).isoformat(), math.sin(d) + 5 * k + 0.1 * d)
            for k, s in enumerate(("a", "b")) for d in range(60)]
    frame = ForecastFrame(rows, "daily")
"""

_MARKET = """
    from test_market_forecaster import panel, MSF
    m = MSF(neural_epochs=1)
    m.fit(panel())
"""

_LONG_CALLS = [
    # Each negative draw of a huge count is cheap, but the fit would never end.
    ("""
        import numpy as np
        from ostrel import _native as n
        e = n.Node2VecEncoder(dim=4, epochs=1, walks_per_node=1, walk_length=4, negative_samples=2**40)
        """, "e.fit(5, [(0, 1), (1, 2), (2, 3), (3, 4)])"),
    # The trend basis of thousands of changepoints makes the solve long.
    (_PANEL_FRAME + """
    from ostrel import NeuralPanelForecaster
    m = NeuralPanelForecaster(n_lags=2, epochs=1, n_changepoints=5000)
    """, "m.fit(frame)"),
    # Six lanes x 300,000 steps fit in memory but take seconds to build.
    (_MARKET, "m.explorer_json(300_000)"),
]


def test_long_calls_stop_on_ctrl_c():
    # Each call runs for many seconds (the explorer about 7 s) unless it
    # stops for the signal; a stop takes well under a second.
    reports = ctrl_c_runs(_LONG_CALLS, delay=1.0, timeout=20)
    for (_, call), (report, seconds) in zip(_LONG_CALLS, reports):
        assert report == "interrupted", call
        assert seconds < 3, call


# Each call runs in one child under a 2 GB address space, so that the sizes
# are beyond "this machine" everywhere; before the refusals they ended in
# MemoryError (some after seconds of work).
_SIZE_SETUP = _PANEL_FRAME + """
    import json
    import numpy as np
    from ostrel import _native as n, NeuralPanelForecaster, NBeatsForecaster, NHiTSForecaster
    panel = NeuralPanelForecaster(n_lags=2, epochs=1)
    panel.fit(frame)
    state = json.loads(panel.to_json())
    state["config"]["n_forecasts"] = 2**32
    wide = json.dumps(state)

    def gframe():
        x = np.arange(14, dtype=float)[:, None]
        return n.GraphTemporalFrame.from_numpy(
            node_ids=["a", "b", "c"], timestamps=list(range(14)), target=10.0 + np.sin(x + np.arange(3)[None, :]),
            indptr=[0, 1, 2, 3], indices=[1, 2, 0], data=[1.0] * 3, horizon=1, frequency="weekly")

    small = dict(lookback=4, hidden_size=4, attention_heads=2, graph_order=1, experts=2, periodicity=2,
                 recent_window=2, epochs=2, batch_size=2, learning_rate=0.01)
"""

_MEMORY = "needs more memory than this machine has"
_SIZE_CASES = [
    ("n.GraphSageEncoder(4, negative_samples=2**40).fit(3, [(0, 1), (1, 2)], np.ones((3, 4)))",
     f"invalid argument: negative_samples 1099511627776 {_MEMORY}"),
    ("n.HeteroGraphSageEncoder(4, 2, negative_samples=2**40).fit(3, [(0, 1, 0), (1, 2, 1)], np.ones((3, 4)))",
     f"invalid argument: negative_samples 1099511627776 {_MEMORY}"),
    ("n.HinSageEncoder(2, 2, [(0, 0, 1), (1, 1, 0)], negative_samples=2**40)"
     ".fit([0, 1, 0], [(0, 1, 0), (1, 2, 1)], np.ones((3, 2)))",
     f"invalid argument: negative_samples 1099511627776 {_MEMORY}"),
    ("n.Node2VecEncoder(negative_samples=2**63).fit(3, [(0, 1), (1, 2)])",
     "invalid argument: negative_samples 9223372036854775808 is too large: 64 skip-gram pairs x 3 epochs exceed "
     "2^64 training examples"),
    ("NeuralPanelForecaster(n_lags=2, epochs=1, n_changepoints=10**5).fit(frame)",
     f"invalid input: invalid argument: n_changepoints 100000 {_MEMORY}"),
    ("panel.predict(10**7)",
     "invalid input: forecast horizon is too large: 2 series x 10000000 steps of prediction rows do not fit in memory"),
    ("NeuralPanelForecaster.from_json(wide)",
     "serialization error: ar_net output_width 1 is not quantiles x n_forecasts (1 x 4294967296)"),
    ("NeuralPanelForecaster(weekly_fourier_order=10**9)",
     f"invalid argument: weekly_fourier_order 1000000000 {_MEMORY}"),
    ("NBeatsForecaster(input_size=10**9)",
     f"invalid argument: input_size 1000000000 x hidden_size 16 {_MEMORY}"),
    ("NBeatsForecaster(hidden_size=10**9)",
     f"invalid argument: input_size 8 x hidden_size 1000000000 {_MEMORY}"),
    ("NHiTSForecaster(input_size=10**9, pooling_size=10, hidden_size=10**3)",
     f"invalid argument: pooled input width 100000000 x hidden_size 1000 {_MEMORY}"),
    ("n.PaperGraphTransformerForecaster('gated_graph_temporal', **{**small, 'hidden_size': 2**32}).fit(gframe())",
     "invalid graph temporal frame: graph transformer parameters for hidden_size 4294967296, periodicity 2 and 3 "
     "nodes need over 2^64 values, more than this machine's 2147483648 bytes of memory hold"),
    ("n.PaperGraphTransformerForecaster('spatial_shift_graphon_moe', **{**small, 'periodicity': 10**9})"
     ".fit(gframe())",
     "invalid graph temporal frame: graph transformer parameters for hidden_size 4, periodicity 1000000000 and 3 "
     "nodes need 375004177 values, more than this machine's 2147483648 bytes of memory hold"),
]


def test_sizes_beyond_memory_are_refused_by_name(monkeypatch):
    from child_runs import run_with_address_space_limit

    # Without a WebGPU library: a device driver would map much of the 2 GB.
    monkeypatch.setenv("OSTREL_WEBGPU_LIBRARY", "")

    import textwrap
    script = textwrap.dedent(_SIZE_SETUP) + "".join(
        f"try:\n    {call}\n    print('accepted')\nexcept Exception as e:\n    print(type(e).__name__, e)\n"
        for call, _ in _SIZE_CASES)
    out = run_with_address_space_limit(script, 2 * 2**30, timeout=120).splitlines()
    assert len(out) == len(_SIZE_CASES), out
    for (call, message), line in zip(_SIZE_CASES, out):
        assert line == "ValueError " + message, call


def test_explorer_beyond_memory_is_refused_before_building():
    from child_runs import run_with_address_space_headroom

    # A million steps of six lanes take some 13 GB as a document; the model
    # is fitted before the cap, so what its backend maps does not count.
    out = run_with_address_space_headroom(_MARKET, """
        try:
            m.explorer_json(1_000_000)
            print("accepted")
        except Exception as e:
            print(type(e).__name__, e)
    """, 2**30)
    assert re.fullmatch(r"ValueError invalid graph temporal frame: explorer document of 6 lanes x 1000000 steps "
                        r"needs about 13856000000 bytes, more than this machine's \d+ bytes of memory", out), out
