"""KDTree.query: k nearest neighbours, optionally within a radius, against an
exhaustive scan; shapes, fill values, worker modes, threads and slot counts.
Argument errors shared with DynamicKDTree are in test_query_shared.py."""

import os
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import brute_force as bf
import quorbelin

KDTree = quorbelin.KDTree


def _queries(rng, points, m):
    """Query rows inside and around the points' box, plus exact copies of points."""
    dim = points.shape[1]
    inside = rng.random((m, dim))
    outside = rng.random((m // 4, dim)) * 4.0 - 1.5
    copies = points[rng.integers(0, len(points), m // 4)]
    return np.concatenate([inside, outside, copies]).astype(points.dtype)


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("metric", bf.METRICS)
@pytest.mark.parametrize("dim", [1, 2, 3, 4, 5, 8, 16, 33])
def test_query_matches_exhaustive_scan(dtype, metric, dim):
    rng = np.random.default_rng(dim)
    n = 700
    points = rng.random((n, dim)).astype(dtype)
    queries = _queries(rng, points, 24)
    tree = KDTree(points, metric=metric)
    for k in (1, 6, n, n + 4):
        dists, idxs = tree.query(queries, k=k)
        bf.check_knn(dists, idxs, points, queries, k, metric)
    table = bf.distances(points, queries, metric)
    for r in (float(np.quantile(table, 0.01)), float(np.quantile(table, 0.3))):
        for k in (1, 6, n + 4):
            dists, idxs = tree.query(queries, k=k, r=r)
            bf.check_knn(dists, idxs, points, queries, k, metric, r=r)


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("metric", bf.METRICS)
@pytest.mark.parametrize("dim", [1, 2, 3, 5])
@pytest.mark.parametrize("leaf_size", [1, 4, 1000])
def test_ties_on_a_grid(dtype, metric, dim, leaf_size):
    """Many equal distances: each tie group is reported as a whole, a group
    cut by the k-th slot keeps the members met first in traversal order (the
    unsorted order of a radius search), and a point at exactly r is left out."""
    rng = np.random.default_rng(10 * dim + leaf_size)
    points = rng.integers(0, 5, (600, dim)).astype(dtype)
    queries = np.concatenate([rng.integers(-1, 6, (15, dim)), rng.integers(0, 9, (15, dim)) / 2]).astype(dtype)
    tree = KDTree(points, leaf_size=leaf_size, metric=metric)
    everything, everything_d = tree.query_radius(queries, np.inf, sorted=False)
    for r in (None, 1.0, 2.0, 4.0):
        for k in (1, 5, 40, 601):
            dists, idxs = tree.query(queries, k=k, r=r)
            bf.check_knn(dists, idxs, points, queries, k, metric, r=r)
            bf.check_tie_order(idxs, everything, everything_d, k, r)


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize(
    "points, query, k, expected",
    [
        # Points 0, 1, 2, 3 with leaf size 1: the root splits between 1 and 2,
        # its children between 0 and 1 and between 2 and 3. A query on a
        # split midpoint searches the high side first, so that side wins ties.
        ([0.0, 1.0, 2.0, 3.0], 1.5, 2, ([0.25, 0.25], [2, 1])),
        ([0.0, 1.0, 2.0, 3.0], 0.5, 2, ([0.25, 0.25], [1, 0])),
        ([0.0, 1.0, 2.0, 3.0], 2.5, 1, ([0.25], [3])),
        ([3.0, 2.0, 1.0, 0.0], 1.5, 1, ([0.25], [1])),
        ([0.0, 1.0, 2.0, 3.0], 0.25, 3, ([0.0625, 0.5625, 3.0625], [0, 1, 2])),
    ],
)
def test_equal_distances_keep_traversal_order(dtype, points, query, k, expected):
    tree = KDTree(np.array(points, dtype=dtype)[:, None], leaf_size=1)
    dists, idxs = tree.query(np.array([query], dtype=dtype), k=k)
    assert dists.tolist() == expected[0]
    assert idxs.tolist() == expected[1]


def _chain(count, dim):
    points = np.full((count, dim), 5.0)
    points[:, 0] = 2.0 ** np.arange(count)
    return points


@pytest.mark.parametrize("dim", [1, 2, 3])
@pytest.mark.parametrize("metric", ["l2", "l1"])
def test_chain_shaped_tree_equals_exhaustive_scan(dim, metric):
    """Coordinates 1, 2, 4, 8, ... with leaf size 1 give a tree about one
    level deep per point, far deeper than the recursive search goes."""
    points = _chain(300, dim)
    queries = np.full((6, dim), 5.0)
    queries[:, 0] = [0.0, 1.0, 1.4, 3.0, 2.0**10 + 1.0, -7.0]
    queries[1, 1:] = 6.0
    tree = KDTree(points, leaf_size=1, metric=metric)
    for k in (1, 3, 300, 305):
        dists, idxs = tree.query(queries, k=k)
        bf.check_knn(dists, idxs, points, queries, k, metric)
        for r in (9.5, 2.0**21, np.inf):
            dists, idxs = tree.query(queries, k=k, r=r)
            bf.check_knn(dists, idxs, points, queries, k, metric, r=r)
    for r in (9.5, 2.0**21, np.inf):
        for is_sorted in (True, False):
            hits, hit_dists = tree.query_radius(queries, r, sorted=is_sorted)
            for row in range(len(queries)):
                bf.check_radius_row(hits[row], hit_dists[row], points, queries[row], r, metric, is_sorted)


@pytest.mark.parametrize("dtype", bf.DTYPES)
def test_slots_beyond_the_point_count_hold_n_and_infinity(dtype):
    points = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 3.0], [5.0, 5.0], [2.0, 2.0]], dtype=dtype)
    tree = KDTree(points)
    dists, idxs = tree.query(np.array([0.0, 0.0], dtype=dtype), k=8)
    assert dists.tolist() == [0.0, 1.0, 8.0, 9.0, 50.0, np.inf, np.inf, np.inf]
    assert idxs.tolist() == [0, 1, 4, 2, 3, 5, 5, 5]
    dists, idxs = tree.query(np.array([0.0, 0.0], dtype=dtype), k=8, r=9.0)
    assert dists.tolist() == [0.0, 1.0, 8.0] + [np.inf] * 5
    assert idxs.tolist() == [0, 1, 4] + [5] * 5


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("dim", [2, 3, 4])
def test_empty_tree_fills_every_slot(dtype, dim):
    tree = KDTree(np.zeros((0, dim), dtype=dtype))
    x = np.ones((3, dim), dtype=dtype)
    for r in (None, np.inf):
        for workers in (1, -1, 4):
            dists, idxs = tree.query(x, k=4, r=r, workers=workers)
            assert dists.shape == idxs.shape == (3, 4)
            assert (idxs == 0).all() and np.isposinf(dists).all()
            assert dists.dtype == dtype and idxs.dtype == np.uint32


def test_one_row_and_one_dimensional_input_give_the_same_neighbours():
    points = np.random.default_rng(2).random((80, 2))
    tree = KDTree(points)
    flat = tree.query(points[3], k=4)
    row = tree.query(points[3:4], k=4)
    listed = tree.query(points[3].tolist(), k=4)
    for a, b, c in zip(flat, row, listed):
        np.testing.assert_array_equal(a, b[0])
        np.testing.assert_array_equal(a, c)


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("r", [0.0, -1.0, np.nan, -np.inf])
def test_radius_that_admits_nothing(dtype, r):
    points = np.random.default_rng(3).random((100, 3)).astype(dtype)
    tree = KDTree(points)
    dists, idxs = tree.query(points[:5], k=3, r=r)
    assert (idxs == 100).all() and np.isposinf(dists).all()


@pytest.mark.parametrize("dtype", bf.DTYPES)
def test_infinite_radius_admits_every_finite_distance(dtype):
    points = np.random.default_rng(4).random((100, 3)).astype(dtype)
    tree = KDTree(points)
    dists, idxs = tree.query(points[:5], k=105, r=np.inf)
    bf.check_knn(dists, idxs, points, points[:5], 105, "l2", r=np.inf)
    assert (idxs[:, :100] < 100).all() and (idxs[:, 100:] == 100).all()


def test_a_distance_that_overflows_is_never_reported():
    # (3e19)**2 is beyond the float32 range: that distance is +inf.
    tree = KDTree(np.array([[0.0], [3e19], [1.0]], dtype=np.float32))
    x = np.zeros(1, dtype=np.float32)
    for r in (None, np.inf):
        dists, idxs = tree.query(x, k=3, r=r)
        assert idxs.tolist() == [0, 2, 3]
        assert dists.tolist() == [0.0, 1.0, np.inf]
    hits, _ = tree.query_radius(x, np.inf)
    assert hits[0].tolist() == [0, 2]


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("leaf_size", [1, 10, 500])
def test_nan_coordinates(dtype, leaf_size):
    rng = np.random.default_rng(leaf_size)
    points = rng.random((300, 3)).astype(dtype)
    nan_rows = [0, 17, 150, 299]
    points[nan_rows, rng.integers(0, 3, len(nan_rows))] = np.nan
    queries = rng.random((12, 3)).astype(dtype)
    queries[[2, 7], [0, 2]] = np.nan
    tree = KDTree(points, leaf_size=leaf_size)
    dists, idxs = tree.query(queries, k=300)
    # A query with a NaN coordinate has no finite distance to anything.
    assert (idxs[[2, 7]] == 300).all() and np.isposinf(dists[[2, 7]]).all()
    # NaN points are never reported; every other row is filled with finite distances.
    assert not np.isin(idxs, nan_rows).any()
    valid = [row for row in range(12) if row not in (2, 7)]
    counts = (idxs[valid] < 300).sum(axis=1)
    assert (counts > 0).all()
    table = bf.distances(points, queries, "l2")
    for row in valid:
        found = idxs[row][: counts[valid.index(row)]]
        np.testing.assert_array_equal(dists[row][: len(found)], table[row][found])
        assert np.all(np.diff(dists[row][: len(found)]) >= 0)
    if leaf_size >= 300:
        # A single leaf is scanned whole: every finite point is found.
        assert (counts == 296).all()
        bf.check_knn(dists[valid], idxs[valid], points, queries[valid], 300, "l2")


@pytest.mark.parametrize("metric", ["l2", "l1"])
def test_every_worker_mode_gives_identical_arrays(metric):
    rng = np.random.default_rng(6)
    points = rng.integers(0, 8, (5000, 3)).astype(np.float64)
    queries = rng.integers(-1, 9, (800, 3)).astype(np.float64)
    tree = KDTree(points, leaf_size=6, metric=metric)
    for r in (None, 3.0):
        serial = tree.query(queries, k=9, r=r, workers=1)
        for workers in (-1, 2, 8, 1000):
            other = tree.query(queries, k=9, r=r, workers=workers)
            for a, b in zip(serial, other):
                np.testing.assert_array_equal(a, b)
        for workers in (1, -1, 2, 8):
            single = tree.query(queries[5], k=9, r=r, workers=workers)
            for a, b in zip(serial, single):
                np.testing.assert_array_equal(a[5], b)


def test_several_python_threads_query_one_tree():
    rng = np.random.default_rng(7)
    points = rng.random((4000, 4))
    tree = KDTree(points, leaf_size=8)
    batches = [rng.random((300, 4)) for _ in range(16)]
    expected = [tree.query(batch, k=5) for batch in batches]
    start = threading.Barrier(8)

    def run(i):
        if i < 8:  # the first eight start together
            start.wait()
        return tree.query(batches[i], k=5, workers=[1, -1, 2, 4][i % 4])

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(run, range(16)))
    for got, want in zip(results, expected):
        for a, b in zip(got, want):
            np.testing.assert_array_equal(a, b)


@pytest.fixture(scope="module")
def tree3():
    return KDTree(np.random.default_rng(9).random((30, 3)))


# Slot counts the caller chose: one that cannot even be represented is refused
# up front, one that cannot be allocated is a MemoryError; the tree stays usable.
@pytest.mark.parametrize(
    "rows, k",
    [(1, 2**62), (2, 2**63), (3, 2**63 - 1)],
)
def test_slot_count_beyond_addressable_memory_is_refused(tree3, capfd, rows, k):
    with pytest.raises(BaseException) as info:
        tree3.query(np.zeros((rows, 3)), k=k)
    assert type(info.value).__qualname__ == "PanicException"
    assert info.value.args == ("capacity overflow",)
    assert "capacity overflow" in capfd.readouterr().err
    dists, idxs = tree3.query(np.zeros(3), k=2)
    assert idxs.shape == (2,)


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer ends the process on an impossible allocation instead of throwing",
)
def test_slot_buffer_that_cannot_be_allocated_is_a_memory_error(tree3):
    with pytest.raises(MemoryError):
        tree3.query(np.zeros(3), k=2**40)  # 8 TiB of index and distance slots
    dists, idxs = tree3.query(np.zeros(3), k=2)
    assert idxs.shape == (2,)
