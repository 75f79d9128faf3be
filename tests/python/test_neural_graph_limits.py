"""Ctrl-C and size limits of the neural and graph families: long loops and
slow reads stop on Ctrl-C, and sizes the machine cannot hold are refused
with a ValueError naming them before anything is allocated."""
import pytest

from child_runs import ctrl_c_outcomes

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
    reports = ctrl_c_outcomes([(_SLOW_PIPE, call) for call in _LOADERS], delay=0.5, deadline=20)
    for call, (report, seconds) in zip(_LOADERS, reports):
        assert report == "interrupted", call
        assert seconds < 5, call

