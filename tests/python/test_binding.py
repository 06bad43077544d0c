"""Argument binding, scalar conversion and the borrow counter, as every method
of both classes applies them. Instances come from the test-only module
(`placeholder`), whose fields are defaults: an empty float32 tree."""

import math
import re

import numpy as np
import pytest

import _quorbelin_testing as testing
import quorbelin

KD = quorbelin.KDTree
DYN = quorbelin.DynamicKDTree


@pytest.fixture
def kd():
    return testing.placeholder("KDTree")


@pytest.fixture
def dyn():
    return testing.placeholder("DynamicKDTree")


def _target(name, kd, dyn):
    """'KDTree', 'kd.query', 'DynamicKDTree', 'dyn.add_points', ... -> callable."""
    owner, _, method = name.partition(".")
    obj = {"KDTree": KD, "DynamicKDTree": DYN, "kd": kd, "dyn": dyn}[owner]
    return getattr(obj, method) if method else obj


@pytest.mark.parametrize(
    "call, args, kwargs, message",
    [
        ("KDTree", (), {}, "KDTree.__new__() missing 1 required positional argument: 'points'"),
        ("kd.query_radius", (), {}, "KDTree.query_radius() missing 2 required positional arguments: 'x' and 'r'"),
        ("dyn.query_radius", (1,), {}, "DynamicKDTree.query_radius() missing 1 required positional argument: 'r'"),
        ("DynamicKDTree", (), {"dtype": "float32"}, "DynamicKDTree.__new__() missing 1 required positional argument: 'dim'"),
        ("KDTree", (1, 2, 3, 4, 5), {}, "KDTree.__new__() takes from 1 to 4 positional arguments but 5 were given"),
        ("kd.query_box", (1, 2, 3), {}, "KDTree.query_box() takes 2 positional arguments but 3 were given"),
        ("dyn.add_points", (1, 2), {}, "DynamicKDTree.add_points() takes 1 positional arguments but 2 were given"),
        ("kd.query", (1, 2, 3, 4, 5, 6), {"foo": 1}, "KDTree.query() takes from 1 to 5 positional arguments but 6 were given"),
        ("KDTree", (1,), {"foo": 1}, "KDTree.__new__() got an unexpected keyword argument 'foo'"),
        ("KDTree", (), {"foo": 1}, "KDTree.__new__() got an unexpected keyword argument 'foo'"),
        ("KDTree", (1, 2), {"leaf_size": 3}, "KDTree.__new__() got multiple values for argument 'leaf_size'"),
        ("dyn.remove_point", (1,), {"idx": 2}, "DynamicKDTree.remove_point() got multiple values for argument 'idx'"),
        # The first failing keyword, in dictionary order, decides.
        ("kd.query", (1,), {"k": 1, "x": 2, "zz": 3}, "KDTree.query() got multiple values for argument 'x'"),
        ("kd.query", (1,), {"k": 1, "zz": 3, "x": 2}, "KDTree.query() got an unexpected keyword argument 'zz'"),
        # Names match exactly: no case folding, no prefixes.
        ("kd.query", (1,), {"K": 1}, "KDTree.query() got an unexpected keyword argument 'K'"),
    ],
)
def test_binding_errors(kd, dyn, call, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        _target(call, kd, dyn)(*args, **kwargs)
    assert str(info.value) == message
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "parameters, required, positional_only, args, kwargs, outcome",
    [
        (["a", "b", "c"], 3, 0, (), {}, "T.f() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        (["a", "b", "c", "d"], 4, 0, (1,), {}, "T.f() missing 3 required positional arguments: 'b', 'c', and 'd'"),
        (["a", "b", "c"], 3, 0, (), {"b": 2}, "T.f() missing 2 required positional arguments: 'a' and 'c'"),
        ([], 0, 0, (1,), {}, "T.f() takes 0 positional arguments but 1 was given"),
        (["a", "b"], 0, 0, (1, 2, 3), {}, "T.f() takes from 0 to 2 positional arguments but 3 were given"),
        (["a", "b", "c"], 0, 2, (), {"a": 1, "b": 2},
         "T.f() got some positional-only arguments passed as keyword arguments: 'a' and 'b'"),
        (["a", "b", "c"], 1, 0, (1,), {"c": 3}, (1, ..., 3)),
        (["a", "b", "c"], 1, 1, (1, 2), {"c": 3}, (1, 2, 3)),
    ],
)
def test_bind_name_lists_and_slots(parameters, required, positional_only, args, kwargs, outcome):
    bound = lambda: testing.bind("T", "f", parameters, required, positional_only, args, kwargs)  # noqa: E731
    if isinstance(outcome, str):
        with pytest.raises(TypeError) as info:
            bound()
        assert str(info.value) == outcome
    else:
        assert bound() == outcome


# (call, args, kwargs, exception, message, parameter named by the note)
CONVERSION_ERRORS = [
    ("KDTree", (None,), {"leaf_size": -1}, OverflowError, "can't convert negative int to unsigned", "leaf_size"),
    ("KDTree", (None,), {"leaf_size": 2.5}, TypeError, "'float' object cannot be interpreted as an integer", "leaf_size"),
    ("KDTree", (None,), {"leaf_size": None}, TypeError, "'NoneType' object cannot be interpreted as an integer", "leaf_size"),
    ("KDTree", (None,), {"metric": None}, TypeError, "'None' is not an instance of 'str'", "metric"),
    ("KDTree", (None,), {"metric": b"l2"}, TypeError, "'bytes' object is not an instance of 'str'", "metric"),
    ("KDTree", (None,), {"metric": "\ud800"}, UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed", "metric"),
    ("KDTree", (None,), {"threads": 2**63}, OverflowError, "int too big to convert", "threads"),
    ("KDTree", (None,), {"threads": "2"}, TypeError, "'str' object cannot be interpreted as an integer", "threads"),
    # Parameters convert in order: the first bad one is reported.
    ("KDTree", (None, -1, None, "x"), {}, OverflowError, "can't convert negative int to unsigned", "leaf_size"),
    ("KDTree", (None, 5, None, "x"), {}, TypeError, "'None' is not an instance of 'str'", "metric"),
    ("kd.query", (None,), {"k": -1}, OverflowError, "can't convert negative int to unsigned", "k"),
    ("kd.query", (None,), {"r": "1"}, TypeError, "must be real number, not str", "r"),
    ("kd.query", (None,), {"eps": None}, TypeError, "must be real number, not NoneType", "eps"),
    ("kd.query", (None,), {"workers": 1.0}, TypeError, "'float' object cannot be interpreted as an integer", "workers"),
    ("kd.query_radius", (None, None), {}, TypeError, "must be real number, not NoneType", "r"),
    ("kd.query_radius", (None, 1.0), {"sorted": 1}, TypeError, "'int' object is not an instance of 'bool'", "sorted"),
    ("kd.query_radius", (None, 1.0), {"sorted": 0}, TypeError, "'int' object is not an instance of 'bool'", "sorted"),
    ("kd.query_radius", (None, 1.0), {"sorted": None}, TypeError, "'None' is not an instance of 'bool'", "sorted"),
    ("kd.query_radius", (None, 1.0), {"sorted": np.int64(1)}, TypeError, "'int64' object is not an instance of 'bool'", "sorted"),
    ("dyn.query_radius", (None, 1.0), {"workers": -(2**63) - 1}, OverflowError, "int too big to convert", "workers"),
    ("DynamicKDTree", (-1,), {}, OverflowError, "can't convert negative int to unsigned", "dim"),
    ("DynamicKDTree", (3,), {"dtype": np.float32}, TypeError, "'type' object is not an instance of 'str'", "dtype"),
    ("DynamicKDTree", (3,), {"capacity": -1}, OverflowError, "can't convert negative int to unsigned", "capacity"),
    ("dyn.remove_point", (-1,), {}, OverflowError, "can't convert negative int to unsigned", "idx"),
    ("dyn.remove_point", (2**64,), {}, OverflowError, "int too big to convert", "idx"),
    ("dyn.query", (None,), {"k": np.float64(2.0)}, TypeError, "'numpy.float64' object cannot be interpreted as an integer", "k"),
]


@pytest.mark.parametrize("call, args, kwargs, exc, message, parameter", CONVERSION_ERRORS)
def test_conversion_errors_carry_the_parameter_note(kd, dyn, call, args, kwargs, exc, message, parameter):
    with pytest.raises(exc) as info:
        _target(call, kd, dyn)(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


class _NumpyLike:
    """Stand-ins recognised as NumPy boolean scalars by type name and module."""

    class bool_:
        __module__ = "numpy"

        def __bool__(self):
            return 1

    class bool:  # noqa: A001 - NumPy 2 names its scalar type `bool`
        __module__ = "numpy"

        def __bool__(self):
            raise ZeroDivisionError("from __bool__")


_NoBool = type("bool_", (), {"__module__": "numpy", "__bool__": None})
del _NoBool.__bool__


class _Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "rule, value, expected",
    [
        ("unsigned", 5, 5),
        ("unsigned", np.int64(5), 5),
        ("unsigned", np.uint64(2**64 - 1), 2**64 - 1),
        ("unsigned", True, 1),
        ("unsigned", _Index(7), 7),
        ("signed", -(2**63), -(2**63)),
        ("signed", 2**63 - 1, 2**63 - 1),
        ("signed", np.int32(-3), -3),
        ("float", 1, 1.0),
        ("float", np.float32(0.5), 0.5),
        ("float", _Index(3), 3.0),
        ("float", float("-inf"), float("-inf")),
        ("flag", True, True),
        ("flag", np.bool_(False), False),
        ("flag", np.True_, True),
        ("text", "L2_simple", b"L2_simple"),
        ("text", "m\u00e9trique", "m\u00e9trique".encode()),
        ("optional_unsigned", None, None),
        ("optional_signed", None, None),
        ("optional_signed", -4, -4),
        ("optional_float", None, None),
        ("optional_float", 2, 2.0),
    ],
)
def test_conversion_results(rule, value, expected):
    result = testing.convert(rule, value, "p")
    assert result == expected
    assert type(result) is type(expected)


def test_float_conversion_keeps_nan():
    assert math.isnan(testing.convert("float", float("nan"), "p"))


@pytest.mark.parametrize(
    "rule, value, exc, message",
    [
        ("unsigned", 2**64, OverflowError, "int too big to convert"),
        ("signed", 2**63, OverflowError, "int too big to convert"),
        ("unsigned", np.float32(1), TypeError, "'numpy.float32' object cannot be interpreted as an integer"),
        ("flag", _NumpyLike.bool_(), TypeError, "'int' object is not an instance of 'bool'"),
        ("flag", _NumpyLike.bool(), ZeroDivisionError, "from __bool__"),
        ("flag", _NoBool(), TypeError, "object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion"),
        ("optional_float", "x", TypeError, "must be real number, not str"),
    ],
)
def test_conversion_failures(rule, value, exc, message):
    with pytest.raises(exc) as info:
        testing.convert(rule, value, "p")
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'p'"]


def test_a_failing_add_note_is_discarded():
    class NoNotes(Exception):
        def add_note(self, note):
            raise RuntimeError("no notes here")

    class Bad:
        def __index__(self):
            raise NoNotes("from __index__")

    with pytest.raises(NoNotes) as info:
        testing.convert("unsigned", Bad(), "p")
    assert info.value.args == ("from __index__",)
    assert not hasattr(info.value, "__notes__")


# Every callable's frame: arguments bound and converted, then the body runs.
# Each body reports its first check on these arguments (or, with no exception
# expected, returns the given value).
@pytest.mark.parametrize(
    "call, args, kwargs, exc, message",
    [
        ("KDTree", (None,), {}, ValueError, "points must be 2-D (n, d), got 0-D"),
        ("KDTree", (None,), {"leaf_size": np.int64(5), "metric": "L2", "threads": None},
         ValueError, "points must be 2-D (n, d), got 0-D"),
        ("kd.query", ([0.0],), {"k": True, "r": None, "eps": np.float32(0.1), "workers": -1},
         TypeError, "array dtype does not match the tree's dtype (f32)"),
        ("kd.query_radius", ([0.0], 1), {"sorted": np.bool_(False)},
         TypeError, "array dtype does not match the tree's dtype (f32)"),
        ("kd.query_box", (), {"hi": 1, "lo": 0}, ValueError, "lo must be 1-D (d,), got 0-D"),
        ("DynamicKDTree", (0, "float64", 4, "l1", None), {}, ValueError, "dim must be >= 1"),
        ("dyn.add_points", (None,), {}, ValueError, "expected a 1-D or 2-D array, got 0-D"),
        ("dyn.remove_point", (np.uint32(3),), {}, None, False),
        ("dyn.query", (None,), {"r": np.float64(2.0)}, ValueError, "expected a 1-D or 2-D array, got 0-D"),
        ("dyn.query_radius", (None,), {"r": 2, "sorted": True, "workers": 4},
         ValueError, "expected a 1-D or 2-D array, got 0-D"),
    ],
)
def test_frame_reaches_the_body(kd, dyn, call, args, kwargs, exc, message):
    if exc is None:
        assert _target(call, kd, dyn)(*args, **kwargs) is message
        return
    with pytest.raises(exc) as info:
        _target(call, kd, dyn)(*args, **kwargs)
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "holder, held, call, args, message",
    [
        ("kd", "exclusive", "kd.query", (None,), "Already mutably borrowed"),
        # The borrow comes before conversion: a bad `k` is not looked at.
        ("kd", "exclusive", "kd.query", (None, -1), "Already mutably borrowed"),
        ("kd", "exclusive", "kd.query_box", (None, None), "Already mutably borrowed"),
        ("dyn", "exclusive", "dyn.query_radius", (None, 1.0), "Already mutably borrowed"),
        ("dyn", "shared", "dyn.add_points", (None,), "Already borrowed"),
        ("dyn", "shared", "dyn.remove_point", (-1,), "Already borrowed"),
        ("dyn", "exclusive", "dyn.remove_point", (1,), "Already borrowed"),
    ],
)
def test_borrow_conflicts(kd, dyn, holder, held, call, args, message):
    obj = {"kd": kd, "dyn": dyn}[holder]
    testing.acquire_borrow(obj, held)
    try:
        with pytest.raises(RuntimeError) as info:
            _target(call, kd, dyn)(*args)
        assert info.value.args == (message,)
    finally:
        testing.release_borrow(obj, held)


def test_binding_comes_before_the_borrow(kd):
    testing.acquire_borrow(kd, "exclusive")
    try:
        with pytest.raises(TypeError) as info:
            kd.query()
        assert str(info.value) == "KDTree.query() missing 1 required positional argument: 'x'"
    finally:
        testing.release_borrow(kd, "exclusive")


@pytest.mark.parametrize("name, prop", [("KDTree", "n"), ("KDTree", "metric"), ("DynamicKDTree", "capacity")])
def test_properties_take_the_borrow_shared(name, prop):
    obj = testing.placeholder(name)
    testing.acquire_borrow(obj, "shared")
    getattr(obj, prop)  # readers overlap
    testing.release_borrow(obj, "shared")
    testing.acquire_borrow(obj, "exclusive")
    try:
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            getattr(obj, prop)
    finally:
        testing.release_borrow(obj, "exclusive")


def test_readers_overlap_on_one_instance(dyn):
    testing.acquire_borrow(dyn, "shared")
    try:
        with pytest.raises(ValueError, match=r"^expected a 1-D or 2-D array, got 0-D$"):
            dyn.query(None)
        assert dyn.dim == 0
    finally:
        testing.release_borrow(dyn, "shared")


@pytest.mark.parametrize(
    "call, args, exc, message",
    [
        ("kd.query", (None, -1), OverflowError, "can't convert negative int to unsigned"),
        ("kd.query_box", (None, None), ValueError, "lo must be 1-D (d,), got 0-D"),
        ("dyn.add_points", (None,), ValueError, "expected a 1-D or 2-D array, got 0-D"),
        ("dyn.remove_point", (-1,), OverflowError, "can't convert negative int to unsigned"),
    ],
)
def test_borrow_is_released_on_every_way_out(kd, dyn, call, args, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        _target(call, kd, dyn)(*args)
    obj = kd if call.startswith("kd") else dyn
    testing.acquire_borrow(obj, "exclusive")  # raises if anything still holds it
    testing.release_borrow(obj, "exclusive")
