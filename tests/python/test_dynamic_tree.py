"""DynamicKDTree: construction, add_points, remove_point and the eight
properties. Queries over the forest are in test_dynamic_query.py."""

import re

import numpy as np
import pytest

import _quorbelin_testing as testing
import quorbelin

DynamicKDTree = quorbelin.DynamicKDTree

PROPERTIES = ("dim", "dtype", "leaf_size", "metric", "capacity", "n_total", "n_active", "removed_len")


def _properties(tree):
    return {name: getattr(tree, name) for name in PROPERTIES}


def _raises(exc, message, call, *args, **kwargs):
    """Run the call, check the exception's exact type and only argument, return it."""
    with pytest.raises(exc) as info:
        call(*args, **kwargs)
    assert type(info.value) is exc
    assert info.value.args == (message,)
    return info.value


# ---------------------------------------------------------------- constructor


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((3,), {}, dict(dim=3, dtype="float32", leaf_size=10, metric="l2", capacity=None)),
        ((3,), {"capacity": None}, dict(dim=3, dtype="float32", leaf_size=10, metric="l2", capacity=None)),
        ((2, "float64"), {"metric": "L2"}, dict(dim=2, dtype="float64", leaf_size=10, metric="l2", capacity=None)),
        ((5,), {"metric": "l1"}, dict(dim=5, dtype="float32", leaf_size=10, metric="l1", capacity=None)),
        ((4, "float64", 1, "L2_SIMPLE", 7), {}, dict(dim=4, dtype="float64", leaf_size=1, metric="l2_simple", capacity=7)),
        ((1,), {"metric": "L2_Simple", "leaf_size": 3}, dict(dim=1, dtype="float32", leaf_size=3, metric="l2_simple", capacity=None)),
        ((7,), {"capacity": 1000}, dict(dim=7, dtype="float32", leaf_size=10, metric="l2", capacity=1000)),
        ((True,), {"leaf_size": np.uint8(2), "capacity": np.int64(1)}, dict(dim=1, dtype="float32", leaf_size=2, metric="l2", capacity=1)),
    ],
)
def test_new_forest_reports_its_configuration_and_is_empty(args, kwargs, expected):
    tree = DynamicKDTree(*args, **kwargs)
    got = _properties(tree)
    assert got == dict(expected, n_total=0, n_active=0, removed_len=0)
    for name in ("dim", "leaf_size", "n_total", "n_active", "removed_len"):
        assert type(got[name]) is int
    assert type(got["dtype"]) is str and type(got["metric"]) is str


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((0,), {}, "dim must be >= 1"),
        ((3,), {"leaf_size": 0}, "leaf_size must be >= 1"),
        ((3,), {"capacity": 0}, "capacity must be >= 1"),
        ((3,), {"metric": "cosine"}, 'metric must be one of "l2", "l1", "l2_simple" (got "cosine")'),
        ((3,), {"metric": "l2_fma"}, 'metric must be one of "l2", "l1", "l2_simple" (got "l2_fma")'),
        # The metric is reported lowercased, in debug form.
        ((3,), {"metric": "L2_FMA"}, 'metric must be one of "l2", "l1", "l2_simple" (got "l2_fma")'),
        ((3,), {"metric": "Ł1"}, 'metric must be one of "l2", "l1", "l2_simple" (got "ł1")'),
        ((3,), {"metric": 'L"2\\'}, 'metric must be one of "l2", "l1", "l2_simple" (got "l\\"2\\\\")'),
        ((3,), {"metric": ""}, 'metric must be one of "l2", "l1", "l2_simple" (got "")'),
        ((3,), {"metric": " l2"}, 'metric must be one of "l2", "l1", "l2_simple" (got " l2")'),
        # The dtype is case-sensitive and quoted as passed.
        ((3,), {"dtype": "Float32"}, 'dtype must be "float32" or "float64" (got "Float32")'),
        ((3,), {"dtype": "FLOAT64"}, 'dtype must be "float32" or "float64" (got "FLOAT64")'),
        ((3,), {"dtype": "f4"}, 'dtype must be "float32" or "float64" (got "f4")'),
        ((3,), {"dtype": 'a"b'}, 'dtype must be "float32" or "float64" (got "a\\"b")'),
        # Checks run in order: dim, leaf_size, capacity, metric, dtype.
        ((0, "int8"), {}, "dim must be >= 1"),
        ((0, "int8", 0, "cosine", 0), {}, "dim must be >= 1"),
        ((3, "int8", 0, "cosine", 0), {}, "leaf_size must be >= 1"),
        ((3, "int8", 1, "cosine", 0), {}, "capacity must be >= 1"),
        ((3, "int8", 1, "cosine"), {}, 'metric must be one of "l2", "l1", "l2_simple" (got "cosine")'),
    ],
)
def test_constructor_errors(args, kwargs, message):
    _raises(ValueError, message, DynamicKDTree, *args, **kwargs)


@pytest.mark.parametrize(
    "kwargs, exc, message, parameter",
    [
        ({"capacity": -1}, OverflowError, "can't convert negative int to unsigned", "capacity"),
        ({"capacity": 2**64}, OverflowError, "int too big to convert", "capacity"),
        ({"dtype": np.dtype("float32")}, TypeError,
         f"'{type(np.dtype('float32')).__qualname__}' object is not an instance of 'str'", "dtype"),
        ({"metric": 2}, TypeError, "'int' object is not an instance of 'str'", "metric"),
        # Conversion comes before every value check.
        ({"leaf_size": 0, "capacity": -1}, OverflowError, "can't convert negative int to unsigned", "capacity"),
    ],
)
def test_constructor_conversion_errors_name_the_parameter(kwargs, exc, message, parameter):
    error = _raises(exc, message, DynamicKDTree, 3, **kwargs)
    assert error.__notes__ == [f"while processing '{parameter}'"]


# ----------------------------------------------------------------- add_points


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_add_points_returns_the_half_open_range_of_new_indices(dtype):
    tree = DynamicKDTree(3, dtype=dtype)
    rows = np.arange(30, dtype=dtype).reshape(10, 3)
    assert tree.add_points(rows[:0]) == (0, 0)
    assert tree.add_points(rows[:3]) == (0, 3)
    assert tree.add_points(rows[3:5]) == (3, 5)
    assert tree.add_points(rows[5]) == (5, 6)
    assert tree.add_points(np.zeros((0, 3), dtype=dtype)) == (6, 6)
    assert tree.add_points(rows[6:10]) == (6, 10)
    # Row i of each batch landed at index start + i: each row is its own nearest point.
    dists, idxs = tree.query(rows, k=1)
    assert idxs[:, 0].tolist() == list(range(10)) and not dists.any()
    result = tree.add_points(rows[0] + 100)
    assert result == (10, 11) and type(result) is tuple and all(type(v) is int for v in result)
    assert (tree.n_total, tree.n_active, tree.removed_len) == (11, 11, 0)


@pytest.mark.parametrize(
    "points, exc, message",
    [
        (np.zeros((2, 4), dtype=np.float32), ValueError, "points has dim 4, tree has dim 3"),
        (np.zeros((0, 4), dtype=np.float32), ValueError, "points has dim 4, tree has dim 3"),
        (np.zeros((0, 2), dtype=np.float32), ValueError, "points has dim 2, tree has dim 3"),
        (np.zeros(5, dtype=np.float32), ValueError, "points has dim 5, tree has dim 3"),
        (np.zeros(0, dtype=np.float32), ValueError, "points has dim 0, tree has dim 3"),
        (np.zeros((2, 2, 3), dtype=np.float32), ValueError, "expected a 1-D or 2-D array, got 3-D"),
        (np.float32(1.0), ValueError, "expected a 1-D or 2-D array, got 0-D"),
        ([0.5, 1.0, 2.0], TypeError, "array dtype does not match the tree's dtype (f32)"),
        (np.zeros((2, 3)), TypeError, "array dtype does not match the tree's dtype (f32)"),
        (np.zeros((2, 3), dtype=">f4"), TypeError, "array dtype does not match the tree's dtype (f32)"),
        (np.zeros((2, 3), dtype=np.int32), TypeError, "array dtype does not match the tree's dtype (f32)"),
        # The element type is checked before the row length.
        (np.zeros((2, 5)), TypeError, "array dtype does not match the tree's dtype (f32)"),
    ],
)
def test_add_points_errors_leave_the_forest_unchanged(points, exc, message):
    tree = DynamicKDTree(3)
    tree.add_points(np.ones((2, 3), dtype=np.float32))
    _raises(exc, message, tree.add_points, points)
    assert (tree.n_total, tree.n_active, tree.removed_len) == (2, 2, 0)
    assert tree.add_points(np.ones(3, dtype=np.float32)) == (2, 3)


def test_add_points_on_a_float64_forest_takes_lists_and_rejects_float32():
    tree = DynamicKDTree(2, dtype="float64")
    assert tree.add_points([[0.0, 1.0], [2.0, 3.0]]) == (0, 2)
    _raises(TypeError, "array dtype does not match the tree's dtype (f64)", tree.add_points, np.zeros(2, dtype=np.float32))
    assert tree.n_total == 2


@pytest.mark.parametrize(
    "capacity, batches",
    [
        (1, [1]),
        (2, [1, 1]),
        (3, [3]),
        (4, [4]),
        (4, [3, 1]),
        (4, [1, 1, 1, 1]),
        (7, [1] * 7),
        (8, [5, 3]),
        (1000, [1000]),
        (1000, [1] * 1000),
    ],
)
def test_capacity_is_reached_exactly_and_not_exceeded(capacity, batches):
    tree = DynamicKDTree(2, capacity=capacity, leaf_size=2)
    rng = np.random.default_rng(capacity)
    rows = rng.random((capacity, 2)).astype(np.float32)
    start = 0
    for size in batches:
        assert tree.add_points(rows[start : start + size]) == (start, start + size)
        start += size
    assert (tree.n_total, tree.capacity) == (capacity, capacity)
    # An empty batch is accepted even when full.
    assert tree.add_points(rows[:0]) == (capacity, capacity)
    for size in (1, 3):
        message = f"add_points: adding {size} point(s) to {capacity} would exceed capacity {capacity}"
        _raises(ValueError, message, tree.add_points, np.zeros((size, 2), dtype=np.float32))
    assert (tree.n_total, tree.n_active) == (capacity, capacity)
    # Every point went in: each is its own nearest neighbour.
    _, idxs = tree.query(rows, k=1)
    np.testing.assert_array_equal(idxs[:, 0], np.arange(capacity))


def test_a_batch_that_would_cross_the_capacity_is_refused_whole():
    tree = DynamicKDTree(1, capacity=4)
    assert tree.add_points(np.zeros((3, 1), dtype=np.float32)) == (0, 3)
    _raises(ValueError, "add_points: adding 2 point(s) to 3 would exceed capacity 4", tree.add_points, np.ones((2, 1), dtype=np.float32))
    assert (tree.n_total, tree.n_active) == (3, 3)
    _, idxs = tree.query(np.ones(1, dtype=np.float32), k=5)
    assert sorted(idxs[:3].tolist()) == [0, 1, 2] and idxs[3:].tolist() == [3, 3]
    assert tree.add_points(np.ones((1, 1), dtype=np.float32)) == (3, 4)


def test_removed_points_still_count_against_the_capacity():
    tree = DynamicKDTree(2, capacity=2)
    tree.add_points(np.zeros((2, 2), dtype=np.float32))
    assert tree.remove_point(0) and tree.remove_point(1)
    _raises(ValueError, "add_points: adding 1 point(s) to 2 would exceed capacity 2", tree.add_points, np.zeros(2, dtype=np.float32))


def test_without_a_capacity_the_forest_keeps_growing():
    tree = DynamicKDTree(2, capacity=None)
    rows = np.random.default_rng(0).random((1500, 2)).astype(np.float32)
    assert tree.add_points(rows[:1024]) == (0, 1024)
    assert tree.add_points(rows[1024:]) == (1024, 1500)
    assert tree.capacity is None and tree.n_total == 1500


# --------------------------------------------------------------- remove_point


def test_remove_point_results_and_counts():
    tree = DynamicKDTree(2, dtype="float64")
    tree.add_points(np.arange(10.0).reshape(5, 2))
    steps = [
        # (idx, result, n_total, n_active, removed_len)
        (2, True, 5, 4, 1),
        (2, False, 5, 4, 1),
        (5, False, 5, 4, 1),  # idx == n_total
        (2**64 - 1, False, 5, 4, 1),
        (0, True, 5, 3, 2),
        (4, True, 5, 2, 3),
        (0, False, 5, 2, 3),
        (np.uint32(1), True, 5, 1, 4),
        (3, True, 5, 0, 5),
        (3, False, 5, 0, 5),
    ]
    for idx, result, n_total, n_active, removed_len in steps:
        assert tree.remove_point(idx) is result
        assert (tree.n_total, tree.n_active, tree.removed_len) == (n_total, n_active, removed_len)


def test_remove_point_on_an_empty_forest():
    tree = DynamicKDTree(3)
    assert tree.remove_point(0) is False
    assert (tree.n_total, tree.n_active, tree.removed_len) == (0, 0, 0)


@pytest.mark.parametrize(
    "idx, exc, message",
    [
        (-1, OverflowError, "can't convert negative int to unsigned"),
        (2**64, OverflowError, "int too big to convert"),
        (1.0, TypeError, "'float' object cannot be interpreted as an integer"),
        (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    ],
)
def test_remove_point_conversion_errors(idx, exc, message):
    tree = DynamicKDTree(1)
    tree.add_points(np.zeros((2, 1), dtype=np.float32))
    error = _raises(exc, message, tree.remove_point, idx)
    assert error.__notes__ == ["while processing 'idx'"]
    assert (tree.n_total, tree.n_active, tree.removed_len) == (2, 2, 0)


# ----------------------------------------------------------------- properties


def test_properties_over_a_forest_lifetime():
    tree = DynamicKDTree(3, "float64", 4, "L1", 40)
    fixed = dict(dim=3, dtype="float64", leaf_size=4, metric="l1", capacity=40)
    rng = np.random.default_rng(1)
    steps = [
        # (operation, argument, (n_total, n_active, removed_len))
        ("add", 1, (1, 1, 0)),
        ("add", 0, (1, 1, 0)),
        ("remove", 0, (1, 0, 1)),
        ("add", 6, (7, 6, 1)),
        ("remove", 0, (7, 6, 1)),
        ("remove", 6, (7, 5, 2)),
        ("add", 9, (16, 14, 2)),
        ("remove", 3, (16, 13, 3)),
        ("remove", 16, (16, 13, 3)),
        ("add", 24, (40, 37, 3)),
    ]
    for operation, argument, counts in steps:
        if operation == "add":
            tree.add_points(rng.random((argument, 3)))
        else:
            tree.remove_point(argument)
        assert _properties(tree) == dict(fixed, n_total=counts[0], n_active=counts[1], removed_len=counts[2])


LIMIT = 4294967295  # most rows a forest indexes: 32-bit leaf offsets


@pytest.mark.parametrize(
    "start, m, capacity, refusal",
    [
        (0, 5, None, None),
        (0, 5, 5, None),
        (3, 3, 5, "add_points: adding 3 point(s) to 3 would exceed capacity 5"),
        (LIMIT - 1, 1, 2**40, None),  # the last row that fits
        (LIMIT, 1, 2**40, f"add_points: adding 1 point(s) to {LIMIT} would exceed the limit of {LIMIT} points"),
        (LIMIT - 1, 3, 2**40, f"add_points: adding 3 point(s) to {LIMIT - 1} would exceed the limit of {LIMIT} points"),
        (0, LIMIT + 1, 2**64 - 1, f"add_points: adding {LIMIT + 1} point(s) to 0 would exceed the limit of {LIMIT} points"),
        # The capacity is checked first.
        (LIMIT, 10, LIMIT + 5, f"add_points: adding 10 point(s) to {LIMIT} would exceed capacity {LIMIT + 5}"),
        (LIMIT, 0, 2**40, None),  # an empty batch changes nothing
    ],
)
def test_add_points_refuses_rows_beyond_the_capacity_or_the_index_limit(start, m, capacity, refusal):
    """The room check of add_points with a row count injected, since no test
    can append four billion rows; it runs before anything changes."""
    if refusal is None:
        assert testing.forest_room(start, m, capacity) is None
    else:
        with pytest.raises(ValueError, match=re.escape(refusal)):
            testing.forest_room(start, m, capacity)
