"""Faults a first user of the boosting classes hit: huge thread counts and
sizes, deep trees, file saves, overflowing and non-finite fits, interrupts,
and the texts of argument conversion errors."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from child_runs import outcome_of_ctrl_c
from ostrel import _native as n


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(120, 3))
    y = x[:, 0] - 0.5 * x[:, 1] + rng.normal(scale=0.1, size=120)
    return x, y


def run_python(code, timeout=120, extra_env=None, **kwargs):
    """Runs `code` in a fresh interpreter with the package on its path."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **(extra_env or {}))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=timeout, **kwargs)


# ---- thread counts ----------------------------------------------------------

# Fits every class with each count and checks the predictions match one thread.
THREADS_SCRIPT = """
import numpy as np
from ostrel import _native as n
rng = np.random.default_rng(3)
x = rng.normal(size=(200, 3)); y = x[:, 0] + rng.normal(scale=0.1, size=200)
labels = (y > 0).astype(float)
def models(t):
    return [
        ("reg", n.OstrelRegressor(n_estimators=3, n_threads=t), y, None),
        ("clf", n.OstrelClassifier(n_estimators=3, n_threads=t), labels, None),
        ("rank", n.OstrelRanker(n_estimators=3, n_threads=t), labels, [100, 100]),
        ("qset", n.QuantileRegressorSet([0.2, 0.8], n_estimators=3, n_threads=t), y, None),
    ]
def predictions(t):
    out = []
    for name, m, target, groups in models(t):
        if groups is None:
            m.fit(x, target) if name == "qset" else m.fit(x.tolist(), target.tolist())
        else:
            m.fit(x.tolist(), target.tolist(), groups)
        out.append(m.predict_quantiles(x).tolist() if name == "qset" else m.predict(x.tolist()))
    return out
reference = predictions(1)
for t in COUNTS:
    assert predictions(t) == reference, t
print("ok")
"""


@pytest.mark.parametrize("counts", [[10**9, 10**7, 5 * 10**6], [2**31 - 1, 2**32 + 1, 2**64 - 1, os.cpu_count() + 1]])
def test_huge_thread_counts_run_quietly_on_the_widest_pool(counts):
    # Each count once crashed the interpreter, ran out of memory, wrapped
    # to one thread or made the thread library print a warning. The first
    # backend selection creates the WebGPU device, whose layer may complain
    # about the desktop session on stderr: WebGPU stays off here.
    r = run_python(THREADS_SCRIPT.replace("COUNTS", repr(counts)), extra_env={"OSTREL_WEBGPU_LIBRARY": ""})
    assert (r.returncode, r.stdout, r.stderr) == (0, "ok\n", "")


def test_distinct_thread_counts_do_not_grow_memory():
    r = run_python("""
        import resource, numpy as np
        from ostrel import _native as n
        x = np.arange(40.0).reshape(20, 2); y = np.arange(20.0)
        def fit(t):
            n.OstrelRegressor(n_estimators=1, min_samples_leaf=2, n_threads=t).fit_arrays(x, y)
        fit(64)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for t in range(10**6, 10**6 + 300):
            fit(t)
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) < 100_000  # KiB


# ---- sizes and allocation failures -------------------------------------------


class ClaimsHugeLength:
    """A sequence whose length claims far more items than it yields."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return 10**12

    def __getitem__(self, i):
        return self.items[i]


def test_impossible_sizes_are_refused_before_allocating(data):
    x, y = data
    for cls, target in [(n.OstrelRegressor, y), (n.OstrelClassifier, (y > 0) * 1.0)]:
        with pytest.raises(ValueError, match=r"^invalid input: n_estimators 1099511627776 needs more memory than this machine has$"):
            cls(n_estimators=2**40).fit(x.tolist(), target.tolist())
    with pytest.raises(ValueError, match="needs more memory"):
        n.OstrelRanker(n_estimators=2**40).fit(x.tolist(), (y > 0).tolist(), [120])
    # A length is only a claim: the items that really come are converted.
    r = n.OstrelRegressor(n_estimators=2)
    r.fit(ClaimsHugeLength(x.tolist()), ClaimsHugeLength(y.tolist()))
    full = n.OstrelRegressor(n_estimators=2)
    full.fit(x.tolist(), y.tolist())
    assert r.predict(x.tolist()) == full.predict(x.tolist())


def test_failed_allocation_raises_memory_error():
    # The address space is capped just above what the process already uses,
    # so copying the feature array fails inside the engine.
    r = run_python("""
        import resource, numpy as np
        from ostrel import _native as n
        x = np.ones((1_000_000, 40)); y = np.ones(1_000_000)
        n.OstrelRegressor(n_estimators=1, n_threads=1).fit_arrays(x[:100], y[:100])
        size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + 100 * 2**20, resource.RLIM_INFINITY))
        try:
            n.OstrelRegressor(n_estimators=1, n_threads=1).fit_arrays(x, y)
        except Exception as e:
            print(type(e).__name__)
    """)
    assert (r.returncode, r.stdout.strip()) == (0, "MemoryError"), r.stderr


# ---- interrupts ----------------------------------------------------------------

INTERRUPT_SCRIPT = """
import numpy as np
from ostrel import _native as n
rows = 40
x = np.arange(2.0 * rows).reshape(rows, 2); y = np.sin(x[:, 0]); labels = (y > 0) * 1.0
edges = [(i, i + 1) for i in range(rows - 1)] + [(i + 1, i) for i in range(rows - 1)]
indptr = [0] * (rows + 1)
for a, _ in edges: indptr[a + 1] += 1
for i in range(rows): indptr[i + 1] += indptr[i]
graph = dict(graph_indptr=indptr, graph_indices=[b for _, b in sorted(edges)], graph_weights=[1.0] * len(edges),
             graph_smoothing=0.5, graph_smoothing_iterations=2**63)
m = MAKE

def fit():
    try:
        FIT
    except KeyboardInterrupt:
        try:
            m.predict_quantiles(x) if hasattr(m, "predict_quantiles") else m.predict(x.tolist())
        except RuntimeError as e:
            print(e)
        raise
"""


@pytest.mark.parametrize(
    "make, fit",
    [
        ("n.OstrelRegressor(n_estimators=10**7, min_samples_leaf=2)", "m.fit(x.tolist(), y.tolist())"),
        # Smoothing steps that would run for ever inside the first iteration.
        ("n.OstrelRegressor(n_estimators=1, min_samples_leaf=2, **graph)", "m.fit(x.tolist(), y.tolist())"),
        ("n.OstrelClassifier(n_estimators=10**7, min_samples_leaf=2)", "m.fit(x.tolist(), labels.tolist())"),
        ("n.OstrelRanker(n_estimators=10**7, min_samples_leaf=2)", "m.fit(x.tolist(), labels.tolist(), [20, 20])"),
        ("n.QuantileRegressorSet([0.2, 0.5, 0.8], n_estimators=10**7, min_samples_leaf=2)", "m.fit(x, y)"),
    ],
)
def test_keyboard_interrupt_stops_long_native_loops(make, fit):
    setup = INTERRUPT_SCRIPT.replace("MAKE", make).replace("FIT", fit)
    report = outcome_of_ctrl_c(setup, "fit()")
    # The fit stopped with the interrupt and left the object unfitted.
    assert report.endswith(" is not fitted\ninterrupted") and report.count("\n") == 1, report


# ---- depth, overflow and non-finite fits -------------------------------------


def test_any_max_depth_fits(data):
    x, y = data
    deep = n.OstrelRegressor(n_estimators=3, max_depth=10**9, min_samples_leaf=5)
    deep.fit(x.tolist(), y.tolist())
    bounded = n.OstrelRegressor(n_estimators=3, max_depth=40, min_samples_leaf=5)
    bounded.fit(x.tolist(), y.tolist())
    assert deep.predict(x.tolist()) == bounded.predict(x.tolist())
    for cls, target, groups in [(n.OstrelClassifier, (y > 0) * 1.0, ()), (n.OstrelRanker, (y > 0) * 1.0, ([120],))]:
        cls(n_estimators=2, max_depth=2**63).fit(x.tolist(), target.tolist(), *groups)


def test_thresholds_stay_finite_near_the_largest_doubles(tmp_path):
    rng = np.random.default_rng(5)
    x = rng.uniform(9e307, 1.7e308, size=(200, 2))
    y = (x[:, 0] > 1.3e308) * 1.0
    for splitters in (["axis"], ["auto"]):
        r = n.OstrelRegressor(n_estimators=5, learning_rate=0.5, min_samples_leaf=5, splitters=splitters)
        r.fit(x.tolist(), y.tolist())
        p = np.array(r.predict(x.tolist()))
        # The split separates the two groups instead of sending every row one way.
        assert p[y == 1].min() > p[y == 0].max()
        r.save(tmp_path / "m.json")
        assert n.OstrelRegressor.load(tmp_path / "m.json").predict(x.tolist()) == p.tolist()


@pytest.mark.parametrize(
    "kwargs, scale, weight, message",
    [
        ({}, 1e306, None, "training became non-finite at iteration 1"),
        ({"learning_rate": 1e308}, 1.0, None, "training became non-finite at iteration 1"),
        ({}, 1.0, 1e308, "the initial prediction is not finite"),
        ({"loss": "l1"}, 1.0, 1e308, "training became non-finite at iteration 1"),
    ],
)
def test_non_finite_training_is_refused(data, kwargs, scale, weight, message):
    x, y = data
    r = n.OstrelRegressor(n_estimators=3, **kwargs)
    w = None if weight is None else [weight] * len(y)
    with pytest.raises(ValueError, match="^invalid input: " + message):
        r.fit(x.tolist(), (y * scale).tolist(), w)
    assert not r.is_fitted
    q = n.QuantileRegressorSet([0.5], n_estimators=3, **({"learning_rate": 1e308} if kwargs.get("learning_rate") else {}))
    if kwargs.get("learning_rate"):
        with pytest.raises(ValueError, match="non-finite"):
            q.fit(x, y)


@pytest.mark.parametrize("value", [None, -0.1, 0.0])
def test_loaded_learning_rate_is_checked_as_the_constructor_checks_it(tmp_path, data, value):
    x, y = data
    with pytest.raises(ValueError, match="^learning_rate must be positive and finite$"):
        n.OstrelRegressor(learning_rate=float("nan") if value is None else value)
    r = n.OstrelRegressor(n_estimators=2)
    r.fit(x.tolist(), y.tolist())
    r.save(tmp_path / "m.json")
    doc = json.loads((tmp_path / "m.json").read_text())
    doc["learning_rate"] = value
    (tmp_path / "m.json").write_text(json.dumps(doc))
    for load in (n.OstrelRegressor.load, n.OstrelRegressor.load_weights):
        with pytest.raises(ValueError, match="^learning_rate must be positive and finite$"):
            load(tmp_path / "m.json")


# ---- saving ----------------------------------------------------------------------


@pytest.fixture(scope="module")
def fitted(data):
    x, y = data
    r = n.OstrelRegressor(n_estimators=2)
    r.fit(x.tolist(), y.tolist())
    return r


def test_save_errors_tell_opening_from_writing(tmp_path, fitted):
    with pytest.raises(OSError, match=r"^model IO error: No such file or directory \(os error 2\)$"):
        fitted.save(tmp_path / "missing" / "m.json")
    if os.path.exists("/dev/full"):
        # Opened, then the write failed: the error the model writers give for it.
        with pytest.raises(ValueError, match=r"^serialization error: No space left on device \(os error 28\)$"):
            fitted.save("/dev/full")
    # A write cut short on a regular file leaves the old file and no temporary.
    r = run_python(f"""
        import resource, signal, numpy as np
        from ostrel import _native as n
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        m = n.OstrelRegressor(n_estimators=2)
        m.fit_arrays(np.arange(80.0).reshape(40, 2), np.arange(40.0))
        path = {str(tmp_path / "kept.json")!r}
        open(path, "w").write("old")
        resource.setrlimit(resource.RLIMIT_FSIZE, (100, resource.RLIM_INFINITY))
        try:
            m.save(path)
        except ValueError as e:
            print(e)
    """)
    assert r.stdout == "serialization error: File too large (os error 27)\n", r.stderr
    assert os.listdir(tmp_path) == ["kept.json"] and (tmp_path / "kept.json").read_text() == "old"


def test_save_follows_links_keeps_modes_and_writes_special_files_in_place(tmp_path, fitted):
    target = tmp_path / "model.json"
    fitted.save(target)
    expected = target.read_bytes()
    target.write_text("old")
    os.chmod(target, 0o640)
    link = tmp_path / "link.json"
    link.symlink_to("model.json")
    fitted.save(link)
    assert link.is_symlink() and target.read_bytes() == expected
    assert os.stat(target).st_mode & 0o777 == 0o640
    # Devices are written, never replaced by a regular file.
    fitted.save("/dev/null")
    assert os.path.exists("/dev/null") and not os.path.isfile("/dev/null")
    # File names up to the system's limit.
    long_name = tmp_path / ("m" * 250)
    fitted.save(long_name)
    assert n.OstrelRegressor.load(long_name).predict([[0.0, 0.0, 0.0]]) == fitted.predict([[0.0, 0.0, 0.0]])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.json", "m" * 250, "model.json"]


def test_predict_quantiles_checks_the_width_of_x(data):
    x, y = data
    q = n.QuantileRegressorSet([0.2, 0.8], n_estimators=2)
    q.fit(x, y)
    assert q.predict_quantiles(x).shape == (len(y), 2)
    for cols in (2, 7):
        with pytest.raises(ValueError, match=f"^invalid input: X has {cols} features, but model expects 3$"):
            q.predict_quantiles(np.zeros((4, cols)))


# ---- conversion texts ------------------------------------------------------------


def test_conversion_errors_read_as_python_on_one_line(data, fitted, tmp_path):
    x, y = data
    r = n.OstrelRegressor()
    cases = [
        (lambda: r.fit_arrays(x.tolist(), y), "argument 'x': expected a two-dimensional float64 numpy array, got list"),
        (lambda: r.fit_arrays(x, y.astype(np.int64)),
         "argument 'y': expected a one-dimensional float64 numpy array, got int64"),
        (lambda: r.fit_arrays(y, y), "argument 'x': expected a two-dimensional float64 numpy array, got a one-dimensional array"),
        (lambda: r.fit("abc", y.tolist()), "argument 'x': Can't extract `str` to `Vec`"),
        (lambda: fitted.save(3), "argument 'path': expected a str or os.PathLike object, got int"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert info.value.args == (message,)
