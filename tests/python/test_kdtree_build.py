"""KDTree construction: the constructor's checks and their order, metric
names, build modes, the six properties and the `data` copy."""

import re

import numpy as np
import pytest

import brute_force as bf
import quorbelin

KDTree = quorbelin.KDTree

METRIC_ERROR = 'metric must be one of "l2", "l1", "l2_simple", "l2_fma" (got {})'
THREADS_ERROR = "threads must be None or a positive integer <= 4294967295 (got {})"
DTYPE_ERROR = "points dtype must be float32 or float64"


def _points(n=20, d=3, dtype=np.float64, seed=0):
    return np.random.default_rng(seed).random((n, d)).astype(dtype)


GOOD = _points()


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((GOOD,), {"leaf_size": 0}, ValueError, "leaf_size must be >= 1"),
        ((GOOD,), {"metric": "l3"}, ValueError, METRIC_ERROR.format('"l3"')),
        ((GOOD,), {"threads": 0}, ValueError, THREADS_ERROR.format(0)),
        ((GOOD,), {"threads": -1}, ValueError, THREADS_ERROR.format(-1)),
        ((GOOD,), {"threads": -(2**63)}, ValueError, THREADS_ERROR.format(-(2**63))),
        ((GOOD,), {"threads": 4294967296}, ValueError, THREADS_ERROR.format(4294967296)),
        ((GOOD,), {"threads": 2**63 - 1}, ValueError, THREADS_ERROR.format(2**63 - 1)),
        ((np.arange(5.0),), {}, ValueError, "points must be 2-D (n, d), got 1-D"),
        ((np.zeros((2, 2, 2)),), {}, ValueError, "points must be 2-D (n, d), got 3-D"),
        ((1.0,), {}, ValueError, "points must be 2-D (n, d), got 0-D"),
        ((None,), {}, ValueError, "points must be 2-D (n, d), got 0-D"),
        ((np.zeros((5, 0)),), {}, ValueError, "points must have dim >= 1"),
        ((np.zeros((0, 0), dtype=np.float32),), {}, ValueError, "points must have dim >= 1"),
        ((np.zeros((3, 2), dtype=np.int64),), {}, TypeError, DTYPE_ERROR),
        (([[1, 2], [3, 4]],), {}, TypeError, DTYPE_ERROR),
        ((np.zeros((3, 2), dtype=">f8"),), {}, TypeError, DTYPE_ERROR),
        ((np.zeros((3, 2), dtype=">f4"),), {}, TypeError, DTYPE_ERROR),
        ((np.zeros((3, 2), dtype=np.float16),), {}, TypeError, DTYPE_ERROR),
        ((np.zeros((3, 2), dtype=np.complex128),), {}, TypeError, DTYPE_ERROR),
        (([[1.0, None]],), {}, TypeError, DTYPE_ERROR),
        # Order of the checks when several arguments are wrong.
        ((GOOD,), {"leaf_size": 0, "metric": "l3"}, ValueError, "leaf_size must be >= 1"),
        ((GOOD,), {"metric": "l3", "threads": 0}, ValueError, METRIC_ERROR.format('"l3"')),
        ((np.arange(5.0),), {"threads": 0}, ValueError, THREADS_ERROR.format(0)),
        ((np.zeros((2, 2, 2)),), {"threads": -3}, ValueError, THREADS_ERROR.format(-3)),
        ((np.arange(5),), {}, ValueError, "points must be 2-D (n, d), got 1-D"),
        ((np.zeros((5, 0), dtype=np.int64),), {}, TypeError, DTYPE_ERROR),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        KDTree(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize(
    "kwargs, exc, message, parameter",
    [
        ({"threads": 2**63}, OverflowError, "int too big to convert", "threads"),
        # A conversion failure comes before every value check.
        ({"leaf_size": 0, "metric": None}, TypeError, "'None' is not an instance of 'str'", "metric"),
        ({"metric": "l3", "threads": 2**63}, OverflowError, "int too big to convert", "threads"),
    ],
)
def test_constructor_conversion_errors_name_the_parameter(kwargs, exc, message, parameter):
    with pytest.raises(exc) as info:
        KDTree(np.arange(5.0), **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_points_that_numpy_cannot_convert_keep_numpys_error():
    ragged = [[1.0], [1.0, 2.0]]
    with pytest.raises(ValueError) as expected:
        np.asarray(ragged)
    with pytest.raises(ValueError) as info:
        KDTree(ragged)
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize(
    "given, canonical",
    [
        ("l2", "l2"),
        ("L2", "l2"),
        ("l1", "l1"),
        ("L1", "l1"),
        ("l2_simple", "l2_simple"),
        ("L2_Simple", "l2_simple"),
        ("l2_fma", "l2_fma"),
        ("L2_FMA", "l2_fma"),
    ],
)
@pytest.mark.parametrize("dim", [2, 3, 4])
def test_metric_names_are_lower_cased(given, canonical, dim):
    points = np.random.default_rng(dim).integers(-4, 5, (60, dim)).astype(np.float64)
    tree = KDTree(points, metric=given)
    assert tree.metric == canonical
    queries = points[:7] + 0.5
    dists, idxs = tree.query(queries, k=5)
    bf.check_knn(dists, idxs, points, queries, 5, canonical)


@pytest.mark.parametrize(
    "given, shown",
    [
        ("l3", '"l3"'),
        ("", '""'),
        (" l2", '" l2"'),
        ("l2 ", '"l2 "'),
        ("l2-fma", '"l2-fma"'),
        ("L2_SIMPLE_", '"l2_simple_"'),
        ("M\u00c9TRIQUE", '"m\u00e9trique"'),
        ('a"b', '"a\\"b"'),
        ("a\\b", '"a\\\\b"'),
        ("l2\t", '"l2\\t"'),
        ("l\n2", '"l\\n2"'),
        ("L2\r", '"l2\\r"'),
        ("l2\0", '"l2\\0"'),
        ("\x01", '"\\u{1}"'),
    ],
)
def test_unknown_metric_is_shown_lower_cased_in_debug_form(given, shown):
    with pytest.raises(ValueError) as info:
        KDTree(GOOD, metric=given)
    assert str(info.value) == METRIC_ERROR.format(shown)


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("metric", bf.METRICS)
@pytest.mark.parametrize("dim", [1, 2, 3, 4])
def test_properties(dtype, metric, dim):
    points = _points(37, dim, dtype)
    tree = KDTree(points, leaf_size=6, metric=metric)
    values = {name: getattr(tree, name) for name in ("n", "dim", "dtype", "metric", "leaf_size")}
    assert values == {"n": 37, "dim": dim, "dtype": np.dtype(dtype).name, "metric": metric, "leaf_size": 6}
    assert [type(v) for v in values.values()] == [int, int, str, str, int]


def test_defaults_and_a_leaf_larger_than_the_point_set():
    tree = KDTree(_points(5, 2))
    assert (tree.leaf_size, tree.metric, tree.dtype) == (10, "l2", "float64")
    big = KDTree(_points(5, 2), leaf_size=2**40)
    assert (big.n, big.leaf_size) == (5, 2**40)
    dists, idxs = big.query(_points(5, 2)[3], k=5)
    assert idxs[0] == 3 and dists[0] == 0.0
    assert sorted(idxs.tolist()) == [0, 1, 2, 3, 4]


def test_list_of_floats_is_taken_as_float64():
    tree = KDTree([[0.0, 1.0], [2.0, 3.0], [4.0, 5.5]])
    assert (tree.n, tree.dim, tree.dtype) == (3, 2, "float64")
    np.testing.assert_array_equal(tree.data, [[0.0, 1.0], [2.0, 3.0], [4.0, 5.5]])


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("dim", [1, 3, 5])
def test_empty_point_set(dtype, dim):
    tree = KDTree(np.zeros((0, dim), dtype=dtype))
    assert (tree.n, tree.dim, tree.dtype) == (0, dim, np.dtype(dtype).name)
    data = tree.data
    assert data.shape == (0, dim) and data.dtype == dtype


def _base(dtype):
    return np.random.default_rng(3).random((40, 6)).astype(dtype)


def _unaligned(b):
    raw = np.zeros(b.nbytes + 1, dtype=np.uint8)
    out = raw[1:].view(b.dtype).reshape(b.shape)
    out[...] = b
    return out


def _read_only(b):
    out = b.copy()
    out.flags.writeable = False
    return out


LAYOUTS = {
    "c_order": lambda b: b,
    "read_only": _read_only,
    "unaligned": _unaligned,
    "fortran": np.asfortranarray,
    "transposed": lambda b: np.ascontiguousarray(b.T).T,
    "strided": lambda b: b[::2, ::3],
    "negative_strides": lambda b: b[::-1, ::-2],
    "one_column": lambda b: b[:, 4:5],
    "rows_reversed_fortran": lambda b: np.asfortranarray(b)[::-3],
}


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_data_returns_the_points_in_input_order_for_every_layout(dtype, layout):
    points = LAYOUTS[layout](_base(dtype))
    tree = KDTree(points, leaf_size=3)
    first, second = tree.data, tree.data
    for data in (first, second):
        assert data.dtype == dtype and data.shape == points.shape
        np.testing.assert_array_equal(data, points)
        assert not data.flags.writeable
        assert not np.shares_memory(data, points)
    assert first is not second
    assert not np.shares_memory(first, second)
    with pytest.raises(ValueError, match=re.escape("assignment destination is read-only")):
        first[0, 0] = 1.0
    np.testing.assert_array_equal(tree.data, points)
    # The layout does not change the tree either.
    reference = KDTree(np.ascontiguousarray(points), leaf_size=3)
    queries = np.ascontiguousarray(points[::5]) + dtype(0.01)
    for a, b in zip(tree.query(queries, k=4), reference.query(queries, k=4)):
        np.testing.assert_array_equal(a, b)


def test_changing_the_input_after_construction_changes_nothing():
    points = _points(200, 3)
    kept = points.copy()
    tree = KDTree(points, leaf_size=4)
    before = tree.query(kept[:10], k=3)
    points[:] = 100.0
    np.testing.assert_array_equal(tree.data, kept)
    after = tree.query(kept[:10], k=3)
    for a, b in zip(before, after):
        np.testing.assert_array_equal(a, b)
    assert after[0][:, 0].tolist() == [0.0] * 10


@pytest.mark.parametrize(
    "dtype, metric, dim",
    [(np.float64, "l2", 2), (np.float32, "l2", 3), (np.float64, "l1", 5), (np.float32, "l2_simple", 4)],
)
def test_every_build_mode_gives_the_same_tree(dtype, metric, dim):
    # Large enough for the parallel builder to fork several levels; duplicate
    # coordinates make every tie order visible in the results.
    rng = np.random.default_rng(dim)
    points = rng.integers(0, 30, (30000, dim)).astype(dtype)
    queries = rng.integers(-2, 32, (200, dim)).astype(dtype)
    everything = (np.full(dim, -np.inf, dtype=dtype), np.full(dim, np.inf, dtype=dtype))
    outputs = []
    for threads in (None, 1, 2, 64):
        tree = KDTree(points, leaf_size=5, metric=metric, threads=threads)
        dists, idxs = tree.query(queries, k=12)
        hits, _ = tree.query_radius(queries[:20], 20.0, sorted=False)
        outputs.append((dists, idxs, np.concatenate(hits), tree.query_box(*everything)))
    for other in outputs[1:]:
        for a, b in zip(outputs[0], other):
            np.testing.assert_array_equal(a, b)
