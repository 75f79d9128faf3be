"""The module runtime's machinery, through a small extension module built for the tests."""
import gc
import inspect
import sys
import threading
import weakref

import pytest

t = pytest.importorskip("_ostrel_runtime_test")
Counter, Sealed, Bound = t.Counter, t.Sealed, t.Bound


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Counter(), "Counter.__new__() missing 1 required positional argument: 'start'"),
        (lambda: Counter(1, 2, "x", 1.0, 5), "Counter.__new__() takes from 1 to 4 positional arguments but 5 were given"),
        (lambda: Counter(1, start=2), "Counter.__new__() got multiple values for argument 'start'"),
        (lambda: Counter(1).add(), "Counter.add() missing 1 required positional argument: 'amount'"),
        (lambda: Counter(1).add(1, self=2), "Counter.add() got an unexpected keyword argument 'self'"),
        (lambda: Counter(1).add(1, times=2, amount=3), "Counter.add() got multiple values for argument 'amount'"),
        (lambda: Counter(1).add(1, 2, 3), "Counter.add() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: Counter(1).hold(1, 2), "Counter.hold() takes 1 positional arguments but 2 were given"),
        (lambda: Counter(1).absorb(), "Counter.absorb() missing 1 required positional argument: 'other'"),
        (lambda: t.pair(1, 2, 3), "pair() takes 2 positional arguments but 3 were given"),
        (lambda: t.pair(), "pair() missing 2 required positional arguments: 'a' and 'b'"),
        (lambda: t.convert_all(), "convert_all() missing 4 required positional arguments: 'i', 'f', 'b', and 's'"),
        (lambda: t.convert_all(1, b=True), "convert_all() missing 2 required positional arguments: 'f' and 's'"),
        (lambda: Counter.make(), "Counter.make() missing 1 required positional argument: 'value'"),
        (lambda: Counter.from_value(1, 2), "Counter.from_value() takes 1 positional arguments but 2 were given"),
        # The positional count is checked before keywords; an unknown keyword before missing parameters.
        (lambda: t.pair(1, 2, 3, nope=1), "pair() takes 2 positional arguments but 3 were given"),
        (lambda: t.pair(nope=1), "pair() got an unexpected keyword argument 'nope'"),
    ],
)
def test_argument_matching_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert info.value.args == (message,)


def test_every_parameter_by_keyword_and_defaults():
    c = Counter(start=5, label="x", step=2)
    assert (c.value, c.label, c.scale) == (5, "x", None)
    assert c.add(amount=1, times=3) == 11
    assert c.add(1) == 13
    assert t.pair(b=2, a=1) == (1, 2)
    assert Counter.make(value=3).label == "made"


def test_conversions():
    assert t.convert_all(1, 2, True, "s", 0.5, (1, 2), [[1], [2, 3]], {"b": 1, "a": 2}, 7, 4) == (
        1, 2.0, True, "s", 0.5, [1.0, 2.0], [[1.0], [2.0, 3.0]], {"a": 2.0, "b": 1.0}, 7, 4, 11723646991005258292)
    # defaults parsed from the signature line, including a seed beyond the signed range
    assert t.convert_all(1, 2.5, False, "") == (1, 2.5, False, "", None, None, None, None, 0, -3, 11723646991005258292)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"i": "x"}, TypeError, "argument 'i': 'str' object cannot be interpreted as an integer"),
        ({"i": 1.5}, TypeError, "argument 'i': 'float' object cannot be interpreted as an integer"),
        ({"f": "x"}, TypeError, "argument 'f': must be real number, not str"),
        ({"b": 1}, TypeError, "argument 'b': 'int' object cannot be converted to 'PyBool'"),
        ({"s": None}, TypeError, "argument 's': 'NoneType' object cannot be converted to 'PyString'"),
        ({"floats": "abc"}, TypeError, "argument 'floats': Can't extract `str` to `Vec`"),
        ({"floats": 3}, TypeError, "argument 'floats': 'int' object cannot be converted to 'Sequence'"),
        ({"floats": [1, "x"]}, TypeError, "argument 'floats': must be real number, not str"),
        ({"rows": [[1], "ab"]}, TypeError, "argument 'rows': Can't extract `str` to `Vec`"),
        ({"mapping": [1]}, TypeError, "argument 'mapping': 'list' object cannot be converted to 'PyDict'"),
        # only exact TypeErrors get the prefix
        ({"u": -1}, OverflowError, "can't convert negative int to unsigned"),
        ({"small": 2**40}, OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_conversion_errors(kwargs, exc, message):
    args = {"i": 1, "f": 2.0, "b": True, "s": "s"}
    args.update(kwargs)
    with pytest.raises(exc) as info:
        t.convert_all(**args)
    assert type(info.value) is exc and str(info.value) == message
    assert info.value.__cause__ is None


def test_numpy_bool_is_a_bool():
    np = pytest.importorskip("numpy")
    assert t.convert_all(1, 2, np.bool_(True), "s")[2] is True


def test_class_objects():
    assert Counter.__module__ == "builtins"
    assert Counter.__name__ == Counter.__qualname__ == "Counter"
    assert Counter.__doc__ == ""
    assert Counter.__text_signature__ == '(start, step=1, label="c", scale=None)'
    sig = inspect.signature(Counter)
    assert list(sig.parameters) == ["start", "step", "label", "scale"]
    assert [p.default for p in sig.parameters.values()][1:] == [1, "c", None]
    assert Counter.add.__text_signature__ == "($self, amount, times=1)"
    assert str(inspect.signature(Counter.make)) == "(value, label='made')"
    assert str(inspect.signature(Counter.from_value)) == "(value)"
    assert Sealed.__doc__ is None
    with pytest.raises(TypeError, match="cannot create 'builtins.Sealed' instances"):
        Sealed()
    with pytest.raises(TypeError):
        type("Sub", (Counter,), {})
    c = Counter(1)
    with pytest.raises(AttributeError):
        c.extra = 1
    with pytest.raises(AttributeError):
        c.value = 2
    with pytest.raises(TypeError):
        weakref.ref(c)
    Counter.note = "class attributes may be set"
    assert repr(c).startswith("<builtins.Counter object at 0x")
    assert c == c and c != Counter(1) and hash(c) == object.__hash__(c)


def test_static_and_class_methods_make_their_class():
    assert type(Counter.make(3)) is Counter and Counter.make(3).value == 3
    made = Counter(0).from_value(4)
    assert type(made) is Counter and made.label == "from_value"
    snap = Counter(7).snapshot()
    assert type(snap) is Sealed and snap.value == 7


def test_argument_borrow_and_prefix():
    a, b = Counter(1), Counter(10)
    assert a.absorb(b) == 11
    with pytest.raises(TypeError) as info:
        a.absorb([1])
    assert str(info.value) == "argument 'other': 'list' object cannot be converted to 'Counter'"
    assert info.value.__cause__ is None
    # a failed conversion gives the receiver's borrow back
    assert a.add(1) == 12
    # the receiver is held exclusively, so borrowing it again as an argument conflicts, without prefix
    with pytest.raises(RuntimeError) as info:
        a.absorb(a)
    assert str(info.value) == "Already mutably borrowed"
    assert a.merge_optional() == 12 and a.merge_optional(None) == 12 and a.merge_optional(b) == 22


def _run_in_thread(fn):
    th = threading.Thread(target=fn)
    th.start()
    return th


def test_borrow_conflict_between_threads():
    c = Counter(0)
    t.close_gate()
    th = _run_in_thread(c.hold_at_gate)
    try:
        # hold_at_gate() now waits without the interpreter lock, holding c exclusively
        assert t.await_at_gate(1)
        with pytest.raises(RuntimeError) as shared:
            c.value
        assert shared.value.args == ("Already mutably borrowed",)
        with pytest.raises(RuntimeError) as exclusive:
            c.add(1)
        assert exclusive.value.args == ("Already borrowed",)
        other = Counter(5)
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            other.absorb(c)
    finally:
        t.open_gate()
        th.join()
    assert c.value == 1  # the first call completed
    assert c.add(1) == 2


def test_shared_borrows_run_together():
    c = Counter(3)
    results = []
    t.close_gate()
    threads = [_run_in_thread(lambda: results.append(c.read_at_gate())) for _ in range(3)]
    try:
        # All three readers are inside at once: shared borrows do not wait for each other.
        assert t.await_at_gate(3)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            c.add(1)
    finally:
        t.open_gate()
        for th in threads:
            th.join()
    assert results == [3, 3, 3]
    assert c.add(1) == 4


def test_errors_map_to_builtin_exceptions():
    cases = [
        ("value", ValueError, "boom"),
        ("value_static", ValueError, "a fixed message"),
        ("runtime", RuntimeError, "boom"),
        ("type", TypeError, "boom"),
        ("json", ValueError, "boom at line 3 column 7"),
        ("json_nopos", ValueError, "boom"),
        ("invalid_argument", ValueError, "invalid argument: boom"),
    ]
    for kind, exc, message in cases:
        with pytest.raises(exc) as info:
            t.raise_error(kind)
        assert type(info.value) is exc and info.value.args == (message,)
        assert info.value.__cause__ is None and info.value.__context__ is None
    with pytest.raises(ValueError) as info:
        t.raise_error("invalid_argument", "")
    assert info.value.args == ("invalid argument: ",)
    with pytest.raises(OSError) as info:
        t.raise_error("io_code")
    assert type(info.value) is OSError and type(info.value).__name__ == "OSError"
    assert str(info.value) == "model IO error: No such file or directory (os error 2)"
    assert info.value.errno is None and info.value.strerror is None and info.value.filename is None


def test_internal_fault_is_not_an_exception():
    c = Counter(2)
    with pytest.raises(BaseException) as info:
        try:
            c.fault()
        except Exception:  # must not catch it
            pytest.fail("an internal fault was caught as Exception")
    fault = type(info.value)
    assert issubclass(fault, BaseException) and not issubclass(fault, Exception)
    assert info.value.args == ("counter fault for testing",)
    assert not hasattr(t, fault.__name__)
    assert c.add(1) == 3  # the borrow was given back
    with pytest.raises(fault):
        t.raise_error("fault", "")
    # A size no container can hold is the caller's request, not a fault.
    with pytest.raises(MemoryError):
        t.raise_error("too_long", "")


def test_release_destroys_native_state():
    gc.collect()
    base = t.live_count()
    refs = sys.getrefcount(Counter), sys.getrefcount(Sealed)
    items = [Counter(i) for i in range(100)] + [Counter(i).snapshot() for i in range(50)]
    assert t.live_count() == base + 150
    del items
    assert t.live_count() == base
    assert (sys.getrefcount(Counter), sys.getrefcount(Sealed)) == refs
    # a result outlives the instance that produced it
    c = Counter(9)
    snap = c.snapshot()
    del c
    assert snap.value == 9


def test_thread_bound_instances():
    made = []
    th = _run_in_thread(lambda: made.append(Bound(7)))
    th.join()
    (b,) = made
    with pytest.raises(RuntimeError) as info:
        b.touch()
    assert info.value.args == ("_native::NativeBound is unsendable, but sent to another thread",)
    with pytest.raises(RuntimeError, match="unsendable"):
        b.tag
    with pytest.raises(RuntimeError, match="^_native::NativeBound is unsendable, but sent to another thread$"):
        t.bound_tag_of(b)  # as an argument too
    with pytest.raises(TypeError, match="^argument 'other': 'Bound' object cannot be converted to 'Counter'$"):
        Counter(1).absorb(b)  # the class is checked before the thread
    # released here, on a foreign thread: reported as unraisable, and the
    # native state is destroyed all the same
    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append((type(u.exc_value), str(u.exc_value), u.object))
    try:
        base = t.live_count()
        del made[:], b
        gc.collect()
    finally:
        sys.unraisablehook = old_hook
    assert seen == [(RuntimeError, "_native::NativeBound is unsendable, but is being dropped on another thread", None)]
    assert t.live_count() == base - 1

    # many made on one thread and freed on another: nothing accumulates
    batch = []
    _run_in_thread(lambda: batch.extend(Bound(i) for i in range(200))).join()
    base = t.live_count()
    sys.unraisablehook = lambda u: None
    try:
        del batch
        gc.collect()
    finally:
        sys.unraisablehook = old_hook
    assert t.live_count() == base - 200

    local = Bound(3)
    assert local.touch() == 1 and local.touch(n=2) == 3 and local.tag == 3
    seen.clear()
    sys.unraisablehook = lambda u: seen.append(u)
    try:
        del local
    finally:
        sys.unraisablehook = old_hook
    assert seen == []


def test_fixed_length_tuples():
    assert t.edges([(1, 2, 0.5), (3, 4, 1)]) == [1.0, 2.0, 0.5, 3.0, 4.0, 1.0]
    with pytest.raises(TypeError) as info:
        t.edges([[1, 2, 0.5]])
    assert str(info.value) == "argument 'edges': 'list' object cannot be converted to 'PyTuple'"
    with pytest.raises(ValueError) as info:
        t.edges([(1, 2)])
    assert str(info.value) == "expected tuple of length 3, but got tuple of length 2"
    with pytest.raises(OverflowError):
        t.edges([(-1, 2, 0.5)])


def test_reference_dropped_without_the_lock_is_released():
    obj = object()
    before = sys.getrefcount(obj)
    for _ in range(10):
        t.drop_unlocked(obj)
    assert sys.getrefcount(obj) == before
