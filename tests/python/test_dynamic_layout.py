"""DynamicKDTree where its sub-trees' layout can go wrong: a removal must
follow its point through later merges, a sub-tree whose points are all removed
must answer nothing, equal distances across merged sub-trees keep the smaller
sub-tree first, and long runs of tiny batches. The oracle is an exhaustive
scan of the live points (the Forest model of test_dynamic_query)."""

import numpy as np
import pytest

import brute_force as bf
from test_dynamic_query import Forest, _queries


def _check_all(forest, queries, k=4):
    forest.check_knn(queries, k)
    if len(forest.kept):
        r = float(np.quantile(bf.distances(forest.rows[forest.kept], queries, forest.metric), 0.1))
        forest.check_knn(queries, k, r=r)
        forest.check_radius(queries, r)


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize(
    "batches, removed_before, removed_after",
    [
        # Removed in sub-tree 0, then merged into sub-tree 2 with the others.
        ([3], [2], [0]),
        # Removed across sub-trees 3, 2 and 0, then one point merges them all into 4.
        ([8, 4, 3], [1, 9, 14], [5, 10]),
        # Removed in the largest sub-tree, which the next batches leave alone.
        ([16, 1, 2], [0, 15], [16, 18]),
    ],
)
def test_removal_follows_its_point_through_merges(dtype, batches, removed_before, removed_after):
    rng = np.random.default_rng(len(batches))
    forest = Forest(2, dtype, leaf_size=2)
    queries = _queries(rng, forest, 8)
    for size in batches:
        forest.add(rng.random((size, 2)))
    for idx in removed_before:
        forest.remove(idx)
    # Exact copies of the removed points as queries: a removed point at
    # distance 0 would be the first answer if its flag were lost.
    copies = forest.rows[removed_before]
    for size in (1, 16, 5):  # each merges some sub-trees into a larger one
        forest.add(rng.random((size, 2)))
        for idx in removed_before:
            forest.remove(idx)  # already removed: refused, nothing changes
        _check_all(forest, np.concatenate([queries, copies]))
    for idx in removed_after:
        forest.remove(idx)
    _check_all(forest, np.concatenate([queries, forest.rows[removed_after]]))


@pytest.mark.parametrize("dtype", bf.DTYPES)
def test_a_sub_tree_with_every_point_removed(dtype):
    rng = np.random.default_rng(7)
    forest = Forest(3, dtype, leaf_size=3)
    queries = _queries(rng, forest, 10)
    forest.add(rng.random((16, 3)))  # sub-tree 4: indices 0-15
    forest.add(rng.random((4, 3)))  # sub-tree 2: indices 16-19
    forest.add(rng.random((1, 3)))  # sub-tree 0: index 20
    for idx in range(16, 20):
        forest.remove(idx)
    _check_all(forest, queries)
    for idx in range(16):
        forest.remove(idx)
    _check_all(forest, queries, k=3)  # one live point left: slots past it keep the fill
    forest.remove(20)
    _check_all(forest, queries)  # nothing live at all
    forest.add(rng.random((11, 3)))  # merges the empty sub-trees with new points
    _check_all(forest, queries)


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("dim", [1, 3])
def test_copies_of_a_point_across_merged_sub_trees(dtype, dim):
    """The same few points appended again and again: every query meets equal
    distances spread over every sub-tree, which merges have rebuilt."""
    rng = np.random.default_rng(dim)
    base = rng.integers(0, 3, (5, dim))
    forest = Forest(dim, dtype, leaf_size=2)
    for size in (5, 5, 1, 5, 2, 5, 5, 3):
        forest.add(base[rng.integers(0, 5, size)])
        forest.remove(int(rng.integers(0, forest.n_total)))
    queries = np.concatenate([base, rng.integers(-1, 4, (6, dim))]).astype(dtype)
    everything, everything_d = forest.check_radius(queries, np.inf)
    for k in (1, 3, 9, forest.n_total):
        _, idxs = forest.check_knn(queries, k)
        bf.check_tie_order(idxs, everything, everything_d, k)


@pytest.mark.parametrize("dtype", bf.DTYPES)
def test_thousands_of_one_point_batches(dtype):
    rng = np.random.default_rng(99)
    forest = Forest(3, dtype, leaf_size=4)
    queries = _queries(rng, forest, 20)
    points = rng.random((3000, 3))
    for i, point in enumerate(points):
        forest.add(point[None, :])
        if i % 7 == 3:
            forest.remove(int(rng.integers(0, forest.n_total)))
        if i in (2, 63, 64, 1023, 2047, 2999):
            _check_all(forest, queries, k=10)
