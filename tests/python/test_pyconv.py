"""Boundary conversions of the module runtime: NumPy arrays, the worker-pool
cache, date-time texts and the atomic file write, through a small extension
module built for the tests."""
import os
import subprocess
import sys
import threading

import pytest

t = pytest.importorskip("_ostrel_pyconv_test")
np = pytest.importorskip("numpy")

A = np.arange(6.0).reshape(2, 3)


def test_numpy_is_loaded_on_first_array_use_not_at_import():
    code = (
        "import sys, ostrel._native, _ostrel_pyconv_test as t\n"
        "assert 'numpy' not in sys.modules\n"
        "t.format_iso(2024, 1, 1)\n"
        "assert 'numpy' not in sys.modules\n"
        "import numpy\n"
        "print(t.rows('x', numpy.ones((1, 2))))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[[1.0, 1.0]]"


@pytest.mark.parametrize(
    "array, expected",
    [
        (A, [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]),
        (np.asfortranarray(A), [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]),
        # The transposed view of a C-ordered array is Fortran-ordered.
        (A.T, [[0.0, 3.0], [1.0, 4.0], [2.0, 5.0]]),
        (np.ones((1, 1)), [[1.0]]),
        (np.zeros((0, 5)), []),
        (A[1:], [[3.0, 4.0, 5.0]]),  # a contiguous slice with an offset
    ],
)
def test_float_rows_in_logical_order(array, expected):
    assert t.rows("target", array) == expected
    assert t.rows("target", array) == array.tolist()


def test_bool_rows():
    mask = np.array([[True, False], [False, True]])
    assert t.rows("target_mask", mask, "bool") == [[True, False], [False, True]]
    assert t.rows("target_mask", np.asfortranarray(mask), "bool") == [[True, False], [False, True]]


@pytest.mark.parametrize(
    "array, kind, error, message",
    [
        (np.arange(3.0), "float64", ValueError, "target must be two-dimensional"),
        (np.zeros((2, 2, 2)), "float64", ValueError, "target must be two-dimensional"),
        (A[:, ::2], "float64", TypeError, "The given array is not contiguous"),
        (np.arange(12.0).reshape(4, 3)[::2], "float64", TypeError, "The given array is not contiguous"),
        # Rows need a length: no columns is refused, even with no rows.
        (np.zeros((3, 0)), "float64", ValueError, "target must have at least one column"),
        (np.zeros((0, 0)), "float64", ValueError, "target must have at least one column"),
        (A.astype(np.int64), "float64", TypeError, "argument 'array': expected a float64 numpy array, got int64"),
        (A.astype(np.float32), "float64", TypeError, "argument 'array': expected a float64 numpy array, got float32"),
        (A.astype(">f8"), "float64", TypeError, "argument 'array': expected a float64 numpy array, got >f8"),
        (A, "bool", TypeError, "argument 'array': expected a bool numpy array, got float64"),
        ([[1.0, 2.0]], "float64", TypeError, "argument 'array': expected a float64 numpy array, got list"),
    ],
)
def test_array_refusals(array, kind, error, message):
    with pytest.raises(error) as info:
        t.rows("target", array, kind)
    assert type(info.value) is error
    assert info.value.args == (message,)


def test_fixed_dimension_arguments_and_row_major_reads():
    assert t.matrix_values(A) == ([0.0, 1.0, 2.0, 3.0, 4.0, 5.0], True)  # read in place
    assert t.matrix_values(np.asfortranarray(A)) == ([0.0, 1.0, 2.0, 3.0, 4.0, 5.0], False)
    assert t.vector_values(np.arange(12.0)[::3].copy()) == [0.0, 3.0, 6.0, 9.0]
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        t.vector_values(np.arange(12.0)[::3])
    with pytest.raises(TypeError) as info:
        t.matrix_values(np.arange(3.0))
    assert info.value.args == ("argument 'x': expected a two-dimensional float64 numpy array, got a one-dimensional array",)


def test_three_dimensional_blocks():
    c = np.arange(6.0).reshape(2, 3, 1)
    assert t.blocks("covariates", c) == [[[0.0], [1.0], [2.0]], [[3.0], [4.0], [5.0]]]
    f = np.asfortranarray(np.arange(24.0).reshape(2, 3, 4))
    assert t.blocks("covariates", f) == f.tolist()
    assert t.blocks("covariates", np.zeros((0, 2, 2))) == []
    with pytest.raises(ValueError, match="^covariates must have at least one row and one column per block$"):
        t.blocks("covariates", np.zeros((2, 0, 3)))
    with pytest.raises(ValueError, match="^covariates must be three-dimensional$"):
        t.blocks("covariates", A)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        t.blocks("covariates", np.zeros((2, 3, 4))[:, :, ::2])


def test_result_arrays_own_their_buffer():
    v = t.result_array([1.0, 2.0, 3.0])
    assert v.dtype == np.float64 and v.shape == (3,) and v.tolist() == [1.0, 2.0, 3.0]
    m = t.result_array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], 3)
    assert m.shape == (2, 3) and m.flags.c_contiguous and m.tolist() == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
    # The array borrows the native buffer (no copy) and keeps it alive.
    assert not m.flags.owndata and m.base is not None
    m[0, 0] = 9.0
    del v
    assert m.sum() == 29.0
    assert t.result_array([]).shape == (0,)


@pytest.mark.parametrize(
    "args, iso, seconds",
    [
        ((2024, 3, 1), "2024-03-01T00:00:00", "2024-03-01T00:00:00"),
        ((2024, 3, 1, 0, 0, 0, 500_000_000), "2024-03-01T00:00:00.500", "2024-03-01T00:00:00"),
        ((2024, 3, 1, 8, 5, 9, 750_000_000), "2024-03-01T08:05:09.750", "2024-03-01T08:05:09"),
        ((2024, 3, 1, 0, 0, 0, 1_500), "2024-03-01T00:00:00.000001500", "2024-03-01T00:00:00"),
        ((2024, 3, 1, 0, 0, 0, 2_000), "2024-03-01T00:00:00.000002", "2024-03-01T00:00:00"),
        ((2024, 3, 1, 23, 59, 59, 123_456_789), "2024-03-01T23:59:59.123456789", "2024-03-01T23:59:59"),
        ((12345, 1, 2), "+12345-01-02T00:00:00", "+12345-01-02T00:00:00"),
        ((-1, 1, 2), "-0001-01-02T00:00:00", "-0001-01-02T00:00:00"),
        ((7, 1, 2), "0007-01-02T00:00:00", "0007-01-02T00:00:00"),
        # A leap second is held in second 59 and written as second 60.
        ((2016, 12, 31, 23, 59, 59, 1_250_000_000), "2016-12-31T23:59:60.250", "2016-12-31T23:59:60"),
    ],
)
def test_timestamp_texts(args, iso, seconds):
    assert t.format_iso(*args) == iso
    assert t.format_seconds(*args) == seconds


@pytest.mark.parametrize("args", [(2023, 2, 29), (2024, 13, 1), (262143, 1, 1), (2024, 1, 1, 0, 0, 58, 1_000_000_000)])
def test_timestamps_that_do_not_exist_are_refused(args):
    with pytest.raises(ValueError, match="^no such date and time$"):
        t.format_iso(*args)


def test_pool_cache_reuses_one_pool_per_thread_count():
    first = t.pool_job(3)
    again = t.pool_job(3)
    assert first[0] == again[0]
    assert first[1] == 3  # the job and its parallel loop run in a pool of 3
    assert first[2] == sum(range(1000))
    other = t.pool_job(2)
    assert other[0] != first[0] and other[1] == 2
    count = t.pool_job(3)[3]
    assert t.pool_job(3)[3] == count  # a hit builds nothing
    # No n_threads: one thread per processor online, the same pool as that count.
    n = os.cpu_count()
    assert t.pool_job(None)[0] == t.pool_job(n)[0]
    assert t.pool_job(None)[1] == n


def test_pool_cache_from_two_python_threads_at_once():
    t.pool_job(4)  # build the pool first
    results, errors = [], []

    def call():
        try:
            results.append(t.pool_job(4, 2))
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=call) for _ in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors
    assert len(results) == 2 and results[0][0] == results[1][0]
    # Both jobs were inside at once, so neither held the interpreter lock.
    assert results[0][4] and results[1][4]


def test_fault_in_a_job_reaches_the_caller_and_the_pool_stays_usable():
    pool = t.pool_job(2)[0]
    with pytest.raises(BaseException) as info:
        t.pool_job(2, 0, True)
    assert not isinstance(info.value, Exception)  # the internal-fault class
    assert "job fault" in str(info.value)
    assert t.pool_job(2)[0] == pool


def test_write_text_file(tmp_path):
    target = tmp_path / "model.json"
    target.write_text("a much longer old text")
    t.write_text(str(target), '{"new": 1}')
    assert target.read_text() == '{"new": 1}'
    missing = tmp_path / "no_such_folder" / "model.json"
    with pytest.raises(OSError) as info:
        t.write_text(str(missing), "x")
    assert info.value.args[0].endswith("(os error 2)")
    assert not missing.parent.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.json"]


def test_unaligned_arrays_read_by_copy():
    raw = np.zeros(8 * 6 + 1, dtype=np.uint8)
    x = np.frombuffer(raw.data, dtype=np.float64, count=6, offset=1).reshape(2, 3)
    assert not x.flags.aligned and x.flags.c_contiguous
    x.flat[:] = np.arange(6.0)  # frombuffer over a writable buffer
    assert t.rows("x", x) == [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]
    assert t.matrix_values(x) == ([0.0, 1.0, 2.0, 3.0, 4.0, 5.0], False)


def test_one_dimensional_arrays_and_element_types():
    assert t.vector("y", np.array([1.0, 2.5])) == [1.0, 2.5]
    assert t.vector("mask", np.array([True, False]), "bool") == [True, False]
    assert t.vector("ids", np.array([0, 2**64 - 1], dtype=np.uint64), "uint64") == [0, 2**64 - 1]
    assert t.vector("y", np.zeros(0)) == []
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        t.vector("y", np.arange(6.0)[::2])
    with pytest.raises(ValueError, match="^y must be one-dimensional$"):
        t.vector("y", A)
    # Nothing is cast: int64 ids and uint32 ids are refused alike.
    for dtype in (np.int64, np.uint32):
        with pytest.raises(TypeError) as info:
            t.vector("ids", np.array([1, 2], dtype=dtype), "uint64")
        assert info.value.args == (f"argument 'array': expected a uint64 numpy array, got {np.dtype(dtype)}",)


def test_write_text_file_refuses_a_nul_in_the_path(tmp_path):
    with pytest.raises(OSError) as info:
        t.write_text(str(tmp_path / "a\0b"), "x")
    assert info.value.args == ("file name contained an unexpected NUL byte",)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("tail", ["", "\u00e9", "\u20ac", "\U0001f600", "\x7f"])
@pytest.mark.parametrize("size", [10, 9 << 20])
def test_texts_come_back_unchanged(size, tail):
    # Large texts are copied on the pool as ASCII; one non-ASCII character
    # anywhere sends them through the UTF-8 decoder instead.
    text = "a" * (size // 2) + tail + "b" * (size - size // 2)
    back = t.text_copy(text)
    assert back == text
    assert back.isascii() == text.isascii()
