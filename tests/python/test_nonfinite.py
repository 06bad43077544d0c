"""Searches over data with NaN, infinite and near-maximum coordinates.

A point with a NaN coordinate is never reported (its distance is NaN), a
point at an infinite distance is never reported either, but neither may hide
a finite neighbour, and neither may a distance whose lower bound overflows.
The oracle is the exhaustive scan over all points, which drops exactly those.
"""

import numpy as np
import pytest

from brute_force import box_expected, distances
from quorbelin import DynamicKDTree, KDTree


def _static(points, leaf_size):
    return KDTree(points, leaf_size=leaf_size)


def _dynamic(points, leaf_size):
    tree = DynamicKDTree(points.shape[1], dtype=points.dtype.name, leaf_size=leaf_size)
    # Two batches, so the points live in more than one sub-tree.
    half = len(points) // 2
    for batch in (points[:half], points[half:]):
        if len(batch):
            tree.add_points(batch)
    return tree


BUILDERS = {"KDTree": _static, "DynamicKDTree": _dynamic}


def _admissible(row, r=None):
    """Distances a search may report: finite, and below the radius if any."""
    limit = np.finfo(row.dtype).max if r is None else row.dtype.type(r)
    return np.isfinite(row) & (row < limit)


def _check_knn(tree, points, query, k, r=None):
    dists, idxs = tree.query(query, k=k) if r is None else tree.query(query, k=k, r=r)
    full = distances(points, query, "l2")[0]
    ok = _admissible(full, r)
    want = np.sort(full[ok])[:k]
    c = len(want)
    got_idx = idxs.reshape(-1)[:c].astype(np.int64)
    np.testing.assert_array_equal(dists.reshape(-1)[:c], want)
    np.testing.assert_array_equal(full[got_idx], want)
    assert len(set(got_idx.tolist())) == c
    np.testing.assert_array_equal(dists.reshape(-1)[c:], np.inf)
    np.testing.assert_array_equal(idxs.reshape(-1)[c:], len(points))


def _check_radius(tree, points, query, r):
    hits, dists = tree.query_radius(query, r)
    full = distances(points, query, "l2")[0]
    want = np.flatnonzero(_admissible(full, r))
    assert sorted(hits[0].astype(np.int64).tolist()) == want.tolist()
    np.testing.assert_array_equal(dists[0], full[hits[0].astype(np.int64)])


# The three ways a bound turned out not to be a lower bound: a NaN split from
# +inf and -inf in one coordinate, a NaN split from a NaN coordinate, and an
# incremental bound that overflows although every true distance is finite.
REPRODUCERS = [
    pytest.param([[np.inf], [0.0], [1.0], [-np.inf]], [0.1], np.float64, id="plus-minus-inf"),
    pytest.param([[np.nan], [0.0], [1.0], [2.0]], [0.1], np.float64, id="nan-coordinate"),
    pytest.param([[1.2e19], [1.6e19]], [0.0], np.float32, id="overflow-f32"),
    pytest.param([[0.9e154], [1.2e154]], [0.0], np.float64, id="overflow-f64"),
]


@pytest.mark.parametrize("kind", sorted(BUILDERS))
@pytest.mark.parametrize("points, query, dtype", REPRODUCERS)
def test_reproducers(kind, points, query, dtype):
    points = np.array(points, dtype=dtype)
    query = np.array(query, dtype=dtype)
    tree = BUILDERS[kind](points, 1)
    for k in (1, 2, len(points) + 1):
        _check_knn(tree, points, query, k)
    finite = distances(points, query, "l2")[0]
    top = float(np.max(finite[_admissible(finite)]))
    for r in (0.5, 2 * top, np.inf):
        _check_radius(tree, points, query, r)
        _check_knn(tree, points, query, 2, r=r)


@pytest.mark.parametrize(
    "points",
    [
        pytest.param([[np.inf], [0.0], [1.0], [-np.inf]], id="plus-minus-inf"),
        pytest.param([[np.nan], [0.0], [1.0], [2.0]], id="nan-coordinate"),
        pytest.param([[0.0, -3.0], [-np.inf, -3.0], [1.0, np.nan], [3.0, 4.0]], id="nan-in-2d"),
    ],
)
def test_box_search_hides_no_point_inside_the_box(points):
    points = np.array(points)
    tree = KDTree(points, leaf_size=1)
    dim = points.shape[1]
    for lo, hi in [(0.0, 0.5), (-1.0, 2.0), (0.5, np.inf), (-np.inf, 0.5), (-5.0, 5.0)]:
        lo, hi = np.full(dim, lo), np.full(dim, hi)
        got = set(tree.query_box(lo, hi).tolist())
        # A NaN coordinate rejects nothing, so such a point may come too.
        maybe = set(box_expected(points, lo, hi).tolist())
        surely = {i for i in maybe if not np.isnan(points[i]).any()}
        assert surely <= got <= maybe, (lo, hi, sorted(got))


@pytest.mark.parametrize("kind", sorted(BUILDERS))
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_a_non_finite_query_coordinate_admits_nothing(kind, bad):
    points = np.array([[np.inf, 0.0], [0.0, 1.0], [1.0, np.nan], [2.0, 2.0], [-np.inf, 3.0]])
    tree = BUILDERS[kind](points, 1)
    query = np.array([0.5, bad])
    dists, idxs = tree.query(query, k=3, r=np.inf)
    np.testing.assert_array_equal(idxs.reshape(-1), [5, 5, 5])
    np.testing.assert_array_equal(dists.reshape(-1), [np.inf] * 3)
    hits, _ = tree.query_radius(query, np.inf)
    assert len(hits[0]) == 0


def _random_set(rng, n, dim, dtype):
    """Coordinates mixing ordinary values with NaN, +-inf and values near
    the type's largest one (whose squares sum past it)."""
    big = np.sqrt(np.finfo(dtype).max)
    pool = np.array([np.nan, np.inf, -np.inf, 0.6 * big, 0.9 * big, -0.8 * big])
    points = rng.integers(-4, 5, size=(n, dim)).astype(np.float64)
    special = rng.random((n, dim)) < rng.choice([0.1, 0.3])
    points[special] = rng.choice(pool, size=int(special.sum()))
    query = rng.integers(-5, 6, size=dim).astype(np.float64)
    if rng.random() < 0.3:
        query[rng.integers(dim)] = rng.choice(pool[3:])
    return points.astype(dtype), query.astype(dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("kind", sorted(BUILDERS))
def test_random_sets_against_the_exhaustive_scan(kind, dtype):
    rng = np.random.default_rng(20261212 + (dtype == np.float64) + 2 * (kind == "KDTree"))
    for _ in range(300):
        n = int(rng.integers(1, 24))
        dim = int(rng.integers(1, 4))
        points, query = _random_set(rng, n, dim, dtype)
        tree = BUILDERS[kind](points, int(rng.integers(1, 4)))
        full = distances(points, query, "l2")[0]
        finite = full[_admissible(full)]
        for k in (1, 3, n + 1):
            _check_knn(tree, points, query, k)
        radii = [np.inf] + ([float(np.median(finite))] if len(finite) else [])
        for r in radii:
            _check_radius(tree, points, query, r)
            _check_knn(tree, points, query, 2, r=r)
