"""Python subclasses of the graph and neural classes: a constructor called on
a subclass makes an instance of the subclass, which the methods accept; the
loading class methods always make an instance of the class itself."""
import pytest

from ostrel import _native as n

TRIPLES = [(0, 0, 1), (1, 1, 0)]

CASES = [
    (n.DCRNNForecaster, ()),
    (n.STAEformerForecaster, ()),
    (n.GraphWaveNetForecaster, ()),
    (n.PropagationDelayGraphForecaster, ()),
    (n.PaperGraphTransformerForecaster, ("long_short_fusion",)),
    (n.MarketStructureForecaster, ()),
    (n.NeuralPanelForecaster, ()),
    (n.LaneNeuralPanelForecaster, ()),
    (n.NBeatsForecaster, ()),
    (n.NHiTSForecaster, ()),
    (n.GraphSageEncoder, (4,)),
    (n.HeteroGraphSageEncoder, (4, 2)),
    (n.HinSageEncoder, (4, 2, TRIPLES)),
    (n.Node2VecEncoder, ()),
    (n.NeuralEmbeddingFeatures, (4,)),
    (n.StandaloneGraphSageRegressor, (4,)),
    (n.StandaloneHeteroGraphSageRegressor, (4, 2)),
    (n.StandaloneHinSageRegressor, (4, 2, TRIPLES)),
    (n.StandaloneNode2VecRegressor, ()),
    (n.StandaloneNeuralEmbeddingRegressor, (4,)),
    (n.StandaloneGraphSageLinkPredictor, (4,)),
    (n.StandaloneHeteroGraphSageLinkPredictor, (4, 2)),
    (n.StandaloneHinSageLinkPredictor, (4, 2, TRIPLES)),
    (n.StandaloneNode2VecLinkPredictor, ()),
]


@pytest.mark.parametrize("cls, args", CASES, ids=[c.__name__ for c, _ in CASES])
def test_constructor_of_a_subclass_makes_the_subclass(cls, args):
    sub = type("Sub" + cls.__name__, (cls,), {"extra": 1})
    obj = sub(*args)
    assert type(obj) is sub and isinstance(obj, cls) and obj.extra == 1
    obj.note = "kept"  # subclass instances carry their own attributes
    assert obj.note == "kept"
    if hasattr(cls, "to_json"):
        # A method of the base class works on the subclass instance, and
        # from_json called through the subclass makes the base class.
        back = sub.from_json(obj.to_json())
        assert type(back) is cls and back.to_json() == obj.to_json()


def test_loading_through_a_subclass_makes_the_base_class(tmp_path):
    sub = type("SubGraphSageEncoder", (n.GraphSageEncoder,), {})
    enc = sub(4, epochs=1)
    enc.fit(4, [(0, 1), (1, 2), (2, 3)], [[0.1 * (i + j) for j in range(4)] for i in range(4)])
    path = str(tmp_path / "enc.json")
    enc.save_artifact_json(path)
    assert type(sub.load_artifact_json(path)) is n.GraphSageEncoder
