"""DynamicKDTree.query and query_radius against an exhaustive scan of the live
points, while batches are appended and points removed; equal distances across
sub-trees, fill values, shapes, worker modes, and calls from this thread while
another thread's query is held in progress. Argument errors shared with
KDTree are in test_query_shared.py."""

import numpy as np
import pytest

import brute_force as bf
import parking
import quorbelin

DynamicKDTree = quorbelin.DynamicKDTree

METRICS = ("l2", "l1", "l2_simple")


def _slot_numbers(indices, n_total):
    """The sub-tree holding each dataset index. The occupied sub-trees are the
    one bits of n_total; the largest holds the earliest indices, and each
    smaller one the indices that follow."""
    slots = np.full(len(indices), -1)
    start = 0
    for bit in reversed(range(n_total.bit_length())):
        if n_total >> bit & 1:
            slots[(indices >= start) & (indices < start + (1 << bit))] = bit
            start += 1 << bit
    assert (slots >= 0).all()
    return slots


class Forest:
    """A DynamicKDTree next to the rows it was given and the set of live ones.

    The oracle of every query is an exhaustive scan over the live rows only;
    reported dataset indices are translated to positions in that subset.
    """

    def __init__(self, dim, dtype, metric="l2", cls=DynamicKDTree, **kwargs):
        self.dtype = np.dtype(dtype)
        self.metric = metric
        self.tree = cls(dim, self.dtype.name, metric=metric, **kwargs)
        self.rows = np.zeros((0, dim), dtype=self.dtype)
        self.live = np.zeros(0, dtype=bool)

    @property
    def n_total(self):
        return len(self.rows)

    @property
    def kept(self):
        return np.flatnonzero(self.live)

    def add(self, batch):
        batch = np.asarray(batch, dtype=self.dtype)
        rows = np.atleast_2d(batch)
        start = self.n_total
        assert self.tree.add_points(batch) == (start, start + len(rows))
        self.rows = np.concatenate([self.rows, rows])
        self.live = np.concatenate([self.live, np.ones(len(rows), dtype=bool)])

    def remove(self, idx):
        was_live = bool(idx < self.n_total and self.live[idx])
        assert self.tree.remove_point(idx) is was_live
        if was_live:
            self.live[idx] = False
        assert (self.tree.n_total, self.tree.n_active) == (self.n_total, len(self.kept))
        assert self.tree.removed_len == self.n_total - len(self.kept)

    def nearest_live(self, query):
        kept = self.kept
        return int(kept[np.argmin(bf.distances(self.rows[kept], query, self.metric)[0])])

    def _positions(self, idxs):
        """Dataset indices -> positions among the live rows; n_total -> their count."""
        kept = self.kept
        idxs = np.asarray(idxs)
        reported = idxs[idxs != self.n_total]
        assert np.isin(reported, kept).all(), f"removed or unknown index among {sorted(set(reported.tolist()))}"
        position = np.full(self.n_total + 1, len(kept), dtype=np.int64)
        position[kept] = np.arange(len(kept))
        return position[idxs.astype(np.int64)].astype(np.uint32)

    def check_knn(self, queries, k, r=None, **kwargs):
        dists, idxs = self.tree.query(queries, k=k, r=r, **kwargs)
        bf.check_knn(dists, self._positions(idxs), self.rows[self.kept], queries, k, self.metric, r=r)
        return dists, idxs

    def check_radius(self, queries, r, **kwargs):
        """Both orders of query_radius; returns the unsorted rows."""
        result = {}
        for is_sorted in (True, False):
            hits, dists = self.tree.query_radius(queries, r, sorted=is_sorted, **kwargs)
            assert isinstance(hits, list) and isinstance(dists, list)
            assert len(hits) == len(dists) == len(queries)
            for row in range(len(queries)):
                bf.check_radius_row(
                    self._positions(hits[row]), dists[row], self.rows[self.kept], queries[row], r, self.metric, is_sorted
                )
            result[is_sorted] = hits, dists
        for row in range(len(queries)):
            # Sorted is one stable sort of the unsorted hits, which come
            # sub-tree by sub-tree, the smallest first.
            order = np.argsort(result[False][1][row], kind="stable")
            np.testing.assert_array_equal(result[True][0][row], result[False][0][row][order])
            np.testing.assert_array_equal(result[True][1][row], result[False][1][row][order])
            slots = _slot_numbers(result[False][0][row].astype(np.int64), self.n_total)
            assert np.all(slots[1:] >= slots[:-1]), f"row {row}: sub-trees out of order: {slots}"
        return result[False]


def _queries(rng, forest, m):
    dim = forest.rows.shape[1]
    inside = rng.random((m, dim))
    outside = rng.random((m // 4, dim)) * 3.0 - 1.0
    return np.concatenate([inside, outside]).astype(forest.dtype)


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("dim, leaf_size", [(1, 1), (2, 3), (3, 10), (5, 2)])
def test_queries_follow_the_live_points_through_adds_and_removals(dtype, metric, dim, leaf_size):
    rng = np.random.default_rng([dim, leaf_size, len(metric), np.dtype(dtype).itemsize])
    forest = Forest(dim, dtype, metric=metric, leaf_size=leaf_size)
    queries = _queries(rng, forest, 6)

    def check():
        stored = forest.rows[rng.integers(0, forest.n_total, 2)]
        x = np.concatenate([queries, stored])  # exact copies, removed ones too
        live = len(forest.kept)
        for k in (1, 5, live + 3):
            forest.check_knn(x, k)
        if live:
            table = bf.distances(forest.rows[forest.kept], x, metric)
            r = float(np.quantile(table, 0.2))
            forest.check_knn(x, 4, r=r)
            forest.check_radius(x, r)

    # Sizes 1, 2, 4, ... make each batch land in a fresh sub-tree next to
    # the earlier ones; the random sizes merge them in every pattern.
    sizes = [1, 2, 4, 8, 16] + rng.integers(0, 40, 4).tolist() + [1, 3]
    for step, size in enumerate(sizes):
        batch = rng.random((size, dim))
        forest.add(batch[0] if size == 1 and step % 2 else batch)
        if step % 2 and len(forest.kept) > 3:
            for idx in rng.choice(forest.kept, 3, replace=False):
                forest.remove(int(idx))
        if step % 3 == 2:
            forest.remove(forest.nearest_live(queries[0]))
        check()
    for idx in forest.kept:
        forest.remove(int(idx))
    check()
    forest.add(rng.random((5, dim)))
    check()


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("dim", [1, 2, 3])
def test_equal_distances_on_a_grid(dtype, metric, dim):
    """Grid points give many equal distances spread over several sub-trees.
    Among equal distances the smaller sub-tree comes first and then the
    order of traversal, which is the order of an unsorted radius search."""
    rng = np.random.default_rng(50 + dim)
    forest = Forest(dim, dtype, metric=metric, leaf_size=2)
    for size in (5, 1, 7, 2, 30, 11, 64):
        forest.add(rng.integers(0, 5, (size, dim)))
        for idx in rng.integers(0, forest.n_total, 2):
            forest.remove(int(idx))
    queries = np.concatenate([rng.integers(-1, 6, (8, dim)), rng.integers(0, 9, (8, dim)) / 2]).astype(dtype)
    everything, everything_d = forest.check_radius(queries, np.inf)
    for r in (1.0, 2.0, 4.0):
        forest.check_radius(queries, r)
    for r in (None, 1.0, 2.0, 4.0):
        for k in (1, 5, 40, forest.n_total + 1):
            dists, idxs = forest.check_knn(queries, k, r=r)
            bf.check_tie_order(idxs, everything, everything_d, k, r)


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("dim", [1, 2, 3, 5])
@pytest.mark.parametrize(
    "batches, near, far",
    [
        # 5 points: indices 0-3 in sub-tree 2, index 4 in sub-tree 0.
        ([4, 1], 4, 0),
        ([1, 1, 1, 1, 1], 4, 0),
        ([5], 4, 3),
        # 6 points: 0-3 in sub-tree 2, 4-5 in sub-tree 1.
        ([6], 5, 1),
        # 7 points: 0-3 in sub-tree 2, 4-5 in 1, 6 in 0.
        ([3, 4], 6, 4),
        # 12 points: 0-7 in sub-tree 3, 8-11 in sub-tree 2.
        ([8, 4], 9, 2),
        ([1, 2, 9], 11, 7),
    ],
)
def test_a_tie_between_sub_trees_goes_to_the_smaller_one(dtype, metric, dim, batches, near, far):
    """Two points at distance 1 on either side of the query, every other point
    farther: k=1 reports the one in the smaller sub-tree, which holds the
    later index."""
    forest = Forest(dim, dtype, metric=metric, leaf_size=1)
    total = sum(batches)
    rows = np.zeros((total, dim))
    rows[:, 0] = 10.0 + np.arange(total)
    rows[near, 0], rows[far, 0] = 1.0, -1.0
    start = 0
    for size in batches:
        forest.add(rows[start : start + size])
        start += size
    x = np.zeros(dim, dtype=dtype)
    dists, idxs = forest.tree.query(x, k=1)
    assert (idxs.tolist(), dists.tolist()) == ([near], [1.0])
    dists, idxs = forest.tree.query(x, k=3, r=100.0)
    assert idxs.tolist()[:2] == [near, far] and dists.tolist()[:2] == [1.0, 1.0]
    hits, _ = forest.tree.query_radius(x, 1.5)
    assert hits[0].tolist() == [near, far]
    forest.remove(near)
    dists, idxs = forest.tree.query(x, k=1)
    assert (idxs.tolist(), dists.tolist()) == ([far], [1.0])


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("dim, metric", [(2, "l2"), (3, "l2"), (5, "l2"), (9, "l2"), (3, "l1"), (4, "l2_simple")])
def test_sub_trees_far_from_the_query_change_nothing(dtype, dim, metric):
    """Each batch a small integer grid in its own region, alone in its
    sub-tree: once the near sub-trees are searched the far ones can be passed
    over. Results, equal distances included, must be those of the scan and,
    in tie order, of a radius search with an infinite radius, which searches
    every sub-tree."""
    rng = np.random.default_rng(dim)
    forest = Forest(dim, dtype, metric=metric, leaf_size=2)
    # 64, 32, ..., 1 points: batch b fills sub-tree 6 - b alone, around x = 50 b,
    # with a point on each x face at y = z = ... = 1.
    for b in range(7):
        rows = rng.integers(0, 4, (64 >> b, dim)).astype(float)
        rows[: 2, 1:] = 1.0
        rows[: 2, 0] = [0.0, 3.0][: len(rows)]
        rows[:, 0] += 50 * b
        forest.add(rows)
    for idx in range(4, forest.n_total, 5):
        forest.remove(idx)
    centres = [[50 * b + 1] + [1] * (dim - 1) for b in range(7)]
    # 23.5 from a face point of the batches 3 and 4: tied across sub-trees.
    between = [[176.5] + [1] * (dim - 1), [-40.0] + [2] * (dim - 1)]
    # 25 from batch b + 1, searched first, and 22 from batch b: the later
    # sub-tree is nearer than the bound found so far.
    nearer_later = [[50 * b + 25] + [1] * (dim - 1) for b in range(6)]
    queries = np.array(centres + between + nearer_later + rng.integers(0, 310, (6, dim)).tolist(), dtype=dtype)
    everything, everything_d = forest.check_radius(queries, np.inf)
    for k in (1, 4, 40):
        for r in (None, 24.0**2 if metric != "l1" else 24.0):
            dists, idxs = forest.check_knn(queries, k, r=r)
            bf.check_tie_order(idxs, everything, everything_d, k, r)
    forest.check_radius(queries, 23.5**2 if metric != "l1" else 23.5)


@pytest.mark.parametrize("dtype", bf.DTYPES)
def test_slots_beyond_the_live_points_hold_n_total_and_infinity(dtype):
    forest = Forest(2, dtype)
    forest.add([[0.0, 0.0], [1.0, 0.0]])
    forest.add([[0.0, 3.0], [5.0, 5.0], [2.0, 2.0]])
    forest.remove(1)
    x = np.zeros(2, dtype=dtype)
    dists, idxs = forest.tree.query(x, k=7)
    assert dists.tolist() == [0.0, 8.0, 9.0, 50.0, np.inf, np.inf, np.inf]
    assert idxs.tolist() == [0, 4, 2, 3, 5, 5, 5]
    # The radius is strict: the point at distance 9 is left out.
    dists, idxs = forest.tree.query(x, k=7, r=9.0)
    assert dists.tolist() == [0.0, 8.0] + [np.inf] * 5
    assert idxs.tolist() == [0, 4] + [5] * 5
    hits, hit_dists = forest.tree.query_radius(x, 9.0)
    assert (hits[0].tolist(), hit_dists[0].tolist()) == ([0, 4], [0.0, 8.0])


@pytest.mark.parametrize("dtype", bf.DTYPES)
@pytest.mark.parametrize("dim, metric", [(2, "l2"), (3, "l2"), (4, "l2"), (3, "l1"), (2, "l2_simple")])
@pytest.mark.parametrize("workers", [1, -1, 2])
def test_empty_and_emptied_forests(dtype, dim, metric, workers):
    """Nothing added: fill index 0. Everything removed: fill index n_total,
    the number of rows ever added."""
    forest = Forest(dim, dtype, metric=metric)
    x = np.ones((3, dim), dtype=dtype)
    for fill in (0, 6):
        if fill:
            forest.add(np.ones((4, dim)))
            forest.add(np.zeros((2, dim)))
            for idx in range(6):
                forest.remove(idx)
        for r in (None, np.inf):
            dists, idxs = forest.tree.query(x, k=4, r=r, workers=workers)
            assert dists.shape == idxs.shape == (3, 4)
            assert dists.dtype == dtype and idxs.dtype == np.uint32
            assert (idxs == fill).all() and np.isposinf(dists).all()
        hits, hit_dists = forest.tree.query_radius(x, np.inf, workers=workers)
        assert len(hits) == len(hit_dists) == 3
        for h, d in zip(hits, hit_dists):
            assert h.shape == d.shape == (0,)
            assert h.dtype == np.uint32 and d.dtype == dtype


@pytest.mark.parametrize("dtype, metric", [(np.float32, "l2"), (np.float64, "l1"), (np.float32, "l2_simple")])
def test_every_worker_mode_gives_identical_results(dtype, metric):
    rng = np.random.default_rng(4)
    forest = Forest(3, dtype, metric=metric, leaf_size=5)
    for size in (1000, 37, 511, 2, 1):
        forest.add(rng.integers(0, 12, (size, 3)))
    for idx in rng.integers(0, forest.n_total, 200):
        forest.remove(int(idx))
    queries = rng.integers(-1, 13, (600, 3)).astype(dtype)
    forest.check_radius(queries[:40], 2.5)
    for r in (None, 3.0):
        forest.check_knn(queries[:40], 7, r=r)
        serial = forest.tree.query(queries, k=7, r=r, workers=1)
        for workers in (-1, 2):
            other = forest.tree.query(queries, k=7, r=r, workers=workers)
            for a, b in zip(serial, other):
                np.testing.assert_array_equal(a, b)
        for workers in (-1, 2):
            single = forest.tree.query(queries[9], k=7, r=r, workers=workers)
            for a, b in zip(serial, single):
                np.testing.assert_array_equal(a[9], b)
    for is_sorted in (True, False):
        serial = forest.tree.query_radius(queries, 2.5, sorted=is_sorted, workers=1)
        for workers in (-1, 2):
            other = forest.tree.query_radius(queries, 2.5, sorted=is_sorted, workers=workers)
            for a_list, b_list in zip(serial, other):
                assert len(a_list) == len(b_list) == len(queries)
                for a, b in zip(a_list, b_list):
                    np.testing.assert_array_equal(a, b)


# ------------------------------------------------------------------ threads


@pytest.fixture
def held_forest():
    """A forest of the test extension's own class, whose queries a test can
    hold inside their lock-released section (see parking.py), and queries."""
    rng = np.random.default_rng(7)
    forest = Forest(3, np.float64, leaf_size=8, cls=parking.DynamicKDTree)
    forest.add(rng.random((2_000, 3)))
    forest.add(rng.random((100, 3)))
    forest.remove(5)
    return forest, rng.random((300, 3))


def _refusal(call):
    with pytest.raises(RuntimeError) as info:
        call()
    assert info.value.args == ("Already borrowed",)


def test_changes_are_refused_while_a_query_runs(held_forest):
    forest, queries = held_forest
    tree = forest.tree
    expected = tree.query(queries, k=4, workers=-1)
    dim = forest.rows.shape[1]
    n_total = forest.n_total
    batch = np.full((2, dim), 0.5)
    with parking.Parked(lambda: tree.query(queries, k=4)) as parked:
        # Refused even where they would change nothing: an empty batch and an
        # index that was never added.
        _refusal(lambda: tree.add_points(np.zeros((0, dim))))
        _refusal(lambda: tree.remove_point(n_total + 10))
        _refusal(lambda: tree.add_points(batch))
        _refusal(lambda: tree.remove_point(0))
        assert (tree.n_total, tree.n_active) == (forest.n_total, len(forest.kept))
    assert parked.held_throughout
    for got, want in zip(parked.result(), expected, strict=True):
        np.testing.assert_array_equal(got, want)
    # Once the query is done the same changes go through.
    assert tree.add_points(np.zeros((0, dim))) == (n_total, n_total)
    assert tree.remove_point(n_total + 10) is False
    forest.add(batch)
    forest.remove(0)
    forest.check_knn(queries[:20], 4)


def test_queries_and_property_reads_run_alongside_a_query(held_forest):
    forest, queries = held_forest
    tree = forest.tree
    expected = tree.query(queries, k=4, workers=-1)
    small = queries[:50]
    small_expected = forest.check_knn(small, 3)
    with parking.Parked(lambda: tree.query(queries, k=4)) as parked:
        _refusal(lambda: tree.remove_point(0))  # the held query has the object
        inner = tree.query(small, k=3)
        forest.check_radius(small[:5], 0.01, workers=2)
        counts = (tree.n_total, tree.n_active, tree.removed_len)
    assert parked.held_throughout
    for a, b in zip(inner, small_expected, strict=True):
        np.testing.assert_array_equal(a, b)
    assert counts == (forest.n_total, len(forest.kept), forest.n_total - len(forest.kept))
    for got, want in zip(parked.result(), expected, strict=True):
        np.testing.assert_array_equal(got, want)
