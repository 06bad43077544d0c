"""KDTree.query_radius: every point strictly within r, per query row, against
an exhaustive scan; order, radius edge cases, shapes, worker modes. Argument
errors shared with DynamicKDTree are in test_query_shared.py."""

import numpy as np
import pytest

import brute_force as bf
import quorbelin

KDTree = quorbelin.KDTree


def _check_rows(tree, points, queries, r, metric, **kwargs):
    hits, dists = tree.query_radius(queries, r, **kwargs)
    assert isinstance(hits, list) and isinstance(dists, list)
    assert len(hits) == len(dists) == len(queries)
    for row in range(len(queries)):
        bf.check_radius_row(hits[row], dists[row], points, queries[row], r, metric, kwargs.get("sorted", True))
    return hits, dists


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("metric", bf.METRICS)
@pytest.mark.parametrize("dim", [1, 2, 3, 5, 16])
def test_query_radius_matches_exhaustive_scan(dtype, metric, dim):
    rng = np.random.default_rng(100 + dim)
    points = rng.random((800, dim)).astype(dtype)
    queries = np.concatenate([rng.random((20, dim)), rng.random((5, dim)) * 3 - 1, points[:3]]).astype(dtype)
    tree = KDTree(points, leaf_size=7, metric=metric)
    table = bf.distances(points, queries, metric)
    for r in (float(np.quantile(table, 0.002)), float(np.quantile(table, 0.05)), float(np.quantile(table, 0.5))):
        sorted_hits, sorted_dists = _check_rows(tree, points, queries, r, metric)
        hits, dists = _check_rows(tree, points, queries, r, metric, sorted=False)
        for row in range(len(queries)):
            # Sorting is stable: the sorted row is the unsorted one, ordered by distance.
            order = np.argsort(dists[row], kind="stable")
            np.testing.assert_array_equal(sorted_hits[row], hits[row][order])
            np.testing.assert_array_equal(sorted_dists[row], dists[row][order])


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("metric", bf.METRICS)
@pytest.mark.parametrize("dim", [1, 2, 3, 4])
def test_ties_and_points_at_exactly_r(dtype, metric, dim):
    rng = np.random.default_rng(200 + dim)
    points = rng.integers(0, 6, (500, dim)).astype(dtype)
    queries = (rng.integers(-2, 14, (25, dim)) / 2).astype(dtype)
    tree = KDTree(points, leaf_size=3, metric=metric)
    for r in (0.5, 1.0, 2.0, 5.0):
        sorted_hits, sorted_dists = _check_rows(tree, points, queries, r, metric, sorted=True)
        hits, dists = _check_rows(tree, points, queries, r, metric, sorted=False)
        for row in range(len(queries)):
            order = np.argsort(dists[row], kind="stable")
            np.testing.assert_array_equal(sorted_hits[row], hits[row][order])


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize(
    "query, unsorted, ordered",
    [
        # Points 0, 1, 2, 3 with leaf size 1: near side first at every node,
        # and the high side first for a query on a split midpoint.
        (0.25, [0, 1, 2, 3], [0, 1, 2, 3]),
        (0.5, [1, 0, 2, 3], [1, 0, 2, 3]),
        (0.75, [1, 0, 2, 3], [1, 0, 2, 3]),
        (1.5, [2, 3, 1, 0], [2, 1, 3, 0]),
        (2.875, [3, 2, 1, 0], [3, 2, 1, 0]),
    ],
)
def test_unsorted_hits_come_in_traversal_order(dtype, query, unsorted, ordered):
    tree = KDTree(np.array([[0.0], [1.0], [2.0], [3.0]], dtype=dtype), leaf_size=1)
    x = np.array([query], dtype=dtype)
    hits, dists = tree.query_radius(x, np.inf, sorted=False)
    assert hits[0].tolist() == unsorted
    assert dists[0].tolist() == [(query - p) ** 2 for p in unsorted]
    hits, dists = tree.query_radius(x, np.inf)
    assert hits[0].tolist() == ordered


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("r", [0.0, -1.0, np.nan, -np.inf])
def test_radius_that_admits_nothing(dtype, r):
    points = np.random.default_rng(5).random((200, 3)).astype(dtype)
    tree = KDTree(points)
    for is_sorted in (True, False):
        hits, dists = tree.query_radius(points[:4], r, sorted=is_sorted)
        assert [len(h) for h in hits] == [len(d) for d in dists] == [0, 0, 0, 0]
        assert all(h.dtype == np.uint32 and d.dtype == dtype for h, d in zip(hits, dists))


@pytest.mark.parametrize("dtype", bf.DTYPES)
def test_infinite_radius_returns_every_finite_distance(dtype):
    points = np.random.default_rng(6).random((200, 3)).astype(dtype)
    points[[5, 60], [1, 2]] = np.nan
    tree = KDTree(points, leaf_size=300)
    queries = points[[0, 1, 2]]
    hits, dists = _check_rows(tree, points, queries, np.inf, "l2")
    for row in hits:
        assert sorted(row.tolist()) == [i for i in range(200) if i not in (5, 60)]


@pytest.mark.parametrize("dtype", bf.DTYPES)
def test_nan_queries_and_nan_points(dtype):
    rng = np.random.default_rng(7)
    points = rng.random((400, 2)).astype(dtype)
    nan_rows = [3, 99, 250]
    points[nan_rows, [0, 1, 0]] = np.nan
    queries = rng.random((6, 2)).astype(dtype)
    queries[4, 1] = np.nan
    tree = KDTree(points, leaf_size=5)
    hits, dists = tree.query_radius(queries, np.inf)
    assert len(hits[4]) == len(dists[4]) == 0
    for row in (0, 1, 2, 3, 5):
        assert len(hits[row]) > 0
        assert not np.isin(hits[row], nan_rows).any()
        np.testing.assert_array_equal(dists[row], bf.distances(points, queries[row], "l2")[0][hits[row]])


@pytest.mark.parametrize("dtype", bf.DTYPES)
def test_input_shapes(dtype):
    points = np.random.default_rng(8).random((60, 3)).astype(dtype)
    tree = KDTree(points)
    flat = tree.query_radius(points[7], 0.2)
    row = tree.query_radius(points[7:8], 0.2)
    for a, b in zip(flat, row):
        assert len(a) == len(b) == 1
        np.testing.assert_array_equal(a[0], b[0])
    assert flat[0][0].ndim == 1 and 7 in flat[0][0].tolist()
    for workers in (1, -1, 8):
        assert tree.query_radius(points[:0], 0.2, workers=workers) == ([], [])


def test_rows_without_hits_keep_their_place():
    points = np.array([[0.0, 0.0], [10.0, 10.0], [0.5, 0.0]])
    tree = KDTree(points, leaf_size=1)
    x = np.array([[100.0, 100.0], [0.0, 0.0], [50.0, 50.0], [10.0, 10.0]])
    hits, dists = tree.query_radius(x, 1.0)
    assert [h.tolist() for h in hits] == [[], [0, 2], [], [1]]
    assert [d.tolist() for d in dists] == [[], [0.0, 0.25], [], [0.0]]


@pytest.mark.parametrize("dtype", bf.DTYPES)
def test_empty_tree_gives_empty_rows(dtype):
    tree = KDTree(np.zeros((0, 3), dtype=dtype))
    hits, dists = tree.query_radius(np.zeros((2, 3), dtype=dtype), np.inf)
    assert [h.shape for h in hits] == [d.shape for d in dists] == [(0,), (0,)]
    assert all(h.dtype == np.uint32 and d.dtype == dtype for h, d in zip(hits, dists))


@pytest.mark.parametrize("is_sorted", [True, False])
def test_every_worker_mode_gives_identical_rows(is_sorted):
    rng = np.random.default_rng(9)
    points = rng.integers(0, 10, (4000, 2)).astype(np.float32)
    queries = rng.integers(0, 10, (500, 2)).astype(np.float32)
    tree = KDTree(points, leaf_size=4)
    serial = tree.query_radius(queries, 4.5, sorted=is_sorted, workers=1)
    for workers in (-1, 2, 8):
        other = tree.query_radius(queries, 4.5, sorted=is_sorted, workers=workers)
        for a_list, b_list in zip(serial, other):
            assert len(a_list) == len(b_list) == 500
            for a, b in zip(a_list, b_list):
                np.testing.assert_array_equal(a, b)
