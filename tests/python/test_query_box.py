"""KDTree.query_box: inclusive axis-aligned box search against an exhaustive
scan; traversal order, NaN handling, errors and their order."""

import re

import numpy as np
import pytest

import brute_force as bf
import quorbelin

KDTree = quorbelin.KDTree


def _box(tree, lo, hi, dtype):
    result = tree.query_box(np.asarray(lo, dtype=dtype), np.asarray(hi, dtype=dtype))
    assert result.dtype == np.uint32 and result.ndim == 1
    assert len(set(result.tolist())) == len(result), "index reported twice"
    return result


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("metric", ["l2", "l1", "l2_fma"])
@pytest.mark.parametrize("dim", [1, 2, 3, 5])
@pytest.mark.parametrize("leaf_size", [1, 10])
def test_query_box_matches_exhaustive_scan(dtype, metric, dim, leaf_size):
    rng = np.random.default_rng(dim * 10 + leaf_size)
    points = rng.random((1500, dim)).astype(dtype)
    tree = KDTree(points, leaf_size=leaf_size, metric=metric)
    for _ in range(40):
        lo = (rng.random(dim) * 1.2 - 0.1).astype(dtype)
        hi = (lo + rng.random(dim) * 0.7).astype(dtype)
        got = _box(tree, lo, hi, dtype)
        assert sorted(got.tolist()) == bf.box_expected(points, lo, hi).tolist()


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("dim", [1, 2, 3, 4])
def test_boundaries_are_inclusive(dtype, dim):
    rng = np.random.default_rng(dim)
    points = rng.integers(0, 6, (800, dim)).astype(dtype)
    tree = KDTree(points, leaf_size=4)
    on_boundary = 0
    for _ in range(30):
        lo = rng.integers(-1, 6, dim)
        hi = lo + rng.integers(0, 3, dim)
        got = _box(tree, lo, hi, dtype)
        expected = bf.box_expected(points, lo.astype(dtype), hi.astype(dtype))
        assert sorted(got.tolist()) == expected.tolist()
        on_boundary += int(((points[expected] == lo) | (points[expected] == hi)).any(axis=1).sum())
    assert on_boundary > 0  # the boxes do put points on their faces


@pytest.mark.parametrize("dtype", bf.DTYPES)
def test_a_box_of_one_point_selects_exact_coordinates(dtype):
    points = np.array([[0.0, 1.0], [-0.0, 1.0], [0.0, 1.0 + 2**-20], [1e-30, 1.0], [0.0, 1.0], [5.0, 5.0]], dtype=dtype)
    tree = KDTree(points, leaf_size=1)
    for corner in ([0.0, 1.0], [-0.0, 1.0]):
        assert sorted(_box(tree, corner, corner, dtype).tolist()) == [0, 1, 4]
    assert _box(tree, [5.0, 5.0], [5.0, 5.0], dtype).tolist() == [5]


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("dim", [1, 2, 3, 6])
def test_reversed_interval_selects_nothing(dtype, dim):
    points = np.random.default_rng(dim).random((500, dim)).astype(dtype)
    tree = KDTree(points, leaf_size=3)
    for axis in range(dim):
        lo, hi = np.full(dim, -np.inf), np.full(dim, np.inf)
        lo[axis], hi[axis] = 0.6, 0.4
        assert _box(tree, lo, hi, dtype).tolist() == []


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("metric", ["l2", "l1"])
@pytest.mark.parametrize("dim", [1, 2, 3, 5])
def test_unbounded_box_returns_every_index_once(dtype, metric, dim):
    points = np.random.default_rng(dim).random((2000, dim)).astype(dtype)
    tree = KDTree(points, leaf_size=5, metric=metric)
    got = _box(tree, np.full(dim, -np.inf), np.full(dim, np.inf), dtype)
    assert sorted(got.tolist()) == list(range(2000))


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize(
    "leaf_size, coords, lo, hi, expected",
    [
        # Points 0, 1, 2, 3 with leaf size 1: the root splits between 1 and
        # 2, its children between 0 and 1 and between 2 and 3. The high side
        # of every node is searched first.
        (1, [0, 1, 2, 3], -np.inf, np.inf, [3, 2, 1, 0]),
        (1, [0, 1, 2, 3], 1.0, 2.0, [2, 1]),
        (1, [2, 0, 3, 1], 0.5, 3.0, [2, 0, 3]),
        # A NaN lower bound never enters a low side, a NaN upper bound never
        # a high side.
        (1, [0, 1, 2, 3], np.nan, np.inf, [3]),
        (1, [0, 1, 2, 3], -np.inf, np.nan, [0]),
        (1, [0, 1, 2, 3], np.nan, np.nan, []),
        # In a single leaf a NaN bound rejects nothing; the leaf keeps input order.
        (4, [3, 1, 0, 2], np.nan, np.nan, [0, 1, 2, 3]),
        (4, [3, 1, 0, 2], np.nan, 1.5, [1, 2]),
        (4, [3, 1, 0, 2], 0.5, np.nan, [0, 1, 3]),
    ],
)
def test_traversal_order_and_nan_bounds(dtype, leaf_size, coords, lo, hi, expected):
    tree = KDTree(np.array(coords, dtype=dtype)[:, None], leaf_size=leaf_size)
    assert _box(tree, [lo], [hi], dtype).tolist() == expected


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("dim", [2, 3, 4])
def test_nan_on_a_single_leaf(dtype, dim):
    rng = np.random.default_rng(dim)
    points = rng.random((60, dim)).astype(dtype)
    points[[4, 20, 33], [0, dim - 1, 1]] = np.nan
    tree = KDTree(points, leaf_size=100)
    everything = _box(tree, np.full(dim, -np.inf), np.full(dim, np.inf), dtype)
    assert everything.tolist() == list(range(60))
    for _ in range(20):
        lo = rng.random(dim) * 0.5
        hi = lo + 0.5
        lo[rng.integers(0, dim)] = np.nan
        got = _box(tree, lo, hi, dtype)
        # A NaN coordinate or a NaN bound never rejects a point in its dimension.
        assert got.tolist() == bf.box_expected(points, lo.astype(dtype), hi.astype(dtype)).tolist()


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("dim", [2, 3, 5])
def test_empty_tree_returns_an_empty_index_array(dtype, dim):
    tree = KDTree(np.zeros((0, dim), dtype=dtype))
    got = tree.query_box(np.full(dim, -np.inf, dtype=dtype), np.full(dim, np.inf, dtype=dtype))
    assert got.dtype == np.uint32 and got.shape == (0,)


def test_lists_of_floats_are_accepted_by_a_float64_tree():
    points = np.array([[0.0, 0.0], [1.0, 1.0], [2.0, 2.0]])
    tree = KDTree(points)
    assert sorted(tree.query_box([0.5, 0.5], [2.0, 2.0]).tolist()) == [1, 2]


class _Unconvertible:
    def __init__(self, name):
        self.name = name

    def __array__(self, *args, **kwargs):
        raise RuntimeError(f"cannot convert {self.name}")


@pytest.fixture(scope="module")
def tree3():
    return KDTree(np.random.default_rng(12).random((30, 3)))


F64 = np.zeros(3)
F32 = np.zeros(3, dtype=np.float32)
DTYPE_F64 = "array dtype does not match the tree's dtype (f64)"


@pytest.mark.parametrize(
    "lo, hi, exc, message",
    [
        (np.zeros((1, 3)), F64, ValueError, "lo must be 1-D (d,), got 2-D"),
        (0.0, F64, ValueError, "lo must be 1-D (d,), got 0-D"),
        (F64, np.zeros((1, 3)), ValueError, "hi must be 1-D (d,), got 2-D"),
        (F64, np.zeros((1, 1, 3)), ValueError, "hi must be 1-D (d,), got 3-D"),
        (F32, F64, TypeError, DTYPE_F64),
        (F64, F32, TypeError, DTYPE_F64),
        ([0, 0, 0], F64, TypeError, DTYPE_F64),
        (F64, np.zeros(3, dtype=">f8"), TypeError, DTYPE_F64),
        (np.zeros(4), F64, ValueError, "lo has dim 4, tree has dim 3"),
        (np.zeros(0), F64, ValueError, "lo has dim 0, tree has dim 3"),
        (F64, np.zeros(2), ValueError, "hi has dim 2, tree has dim 3"),
        # Order: both conversions, lo's then hi's dimension count, lo's then
        # hi's element type, lo's then hi's length.
        (np.zeros((1, 3)), np.zeros((1, 3)), ValueError, "lo must be 1-D (d,), got 2-D"),
        (np.zeros((1, 3)), _Unconvertible("hi"), RuntimeError, "cannot convert hi"),
        (_Unconvertible("lo"), _Unconvertible("hi"), RuntimeError, "cannot convert lo"),
        (np.zeros((1, 3), dtype=np.int64), F64, ValueError, "lo must be 1-D (d,), got 2-D"),
        (F32, np.zeros((1, 3)), ValueError, "hi must be 1-D (d,), got 2-D"),
        (F32, F32, TypeError, DTYPE_F64),
        (np.zeros(4), F32, TypeError, DTYPE_F64),
        (np.zeros(4, dtype=np.float32), np.zeros(2), TypeError, DTYPE_F64),
        (np.zeros(4), np.zeros(2), ValueError, "lo has dim 4, tree has dim 3"),
    ],
)
def test_query_box_errors(tree3, lo, hi, exc, message):
    with pytest.raises(exc) as info:
        tree3.query_box(lo, hi)
    assert type(info.value) is exc
    assert str(info.value) == message


@pytest.mark.parametrize("lo, hi", [([0.0, 0.0], [1.0, 1.0]), (np.zeros(2), [1, 1]), ([0, 0], np.ones(2, dtype=np.float32))])
def test_float32_tree_never_casts_the_corners(lo, hi):
    tree = KDTree(np.zeros((3, 2), dtype=np.float32))
    message = "array dtype does not match the tree's dtype (f32)"
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        tree.query_box(lo, hi)


@pytest.mark.parametrize(
    "dtype, metric, dim",
    [(np.float32, "l2", 2), (np.float64, "l2", 3), (np.float32, "l1", 3), (np.float64, "l2_simple", 5)],
)
def test_lengths_are_checked_for_every_tree_kind(dtype, metric, dim):
    tree = KDTree(np.zeros((4, dim), dtype=dtype), metric=metric)
    good = np.zeros(dim, dtype=dtype)
    long = np.zeros(dim + 1, dtype=dtype)
    with pytest.raises(ValueError, match=f"^{re.escape(f'lo has dim {dim + 1}, tree has dim {dim}')}$"):
        tree.query_box(long, good)
    with pytest.raises(ValueError, match=f"^{re.escape(f'hi has dim {dim + 1}, tree has dim {dim}')}$"):
        tree.query_box(good, long)
