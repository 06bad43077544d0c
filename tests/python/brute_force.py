"""Exhaustive-scan oracle for the tree tests.

Distances are computed with plain NumPy element-wise operations in the tree's
element type, in the summation order each metric documents ("l2" and "l1"
grouped by fours, "l2_simple" strictly sequential), so for those metrics the
oracle is bit-exact and ties are real ties. "l2_fma" accumulates with fused
multiply-adds that NumPy cannot express; its oracle is a wider sequential sum
and is compared with a tolerance instead.
"""

import numpy as np

METRICS = ("l2", "l1", "l2_simple", "l2_fma")
DTYPES = (np.float32, np.float64)

# Relative tolerance for the approximate ("l2_fma") oracle.
RTOL = {np.dtype(np.float32): 1e-5, np.dtype(np.float64): 1e-10}


def _terms(points, queries, metric):
    """Per-coordinate terms, shape (m, n, d), in the points' element type."""
    diff = queries[:, None, :] - points[None, :, :]
    if metric == "l1":
        return np.where(diff < 0, -diff, diff)
    return diff * diff


def distances(points, queries, metric):
    """(m, n) distances from every query row to every point, in metric units."""
    points = np.ascontiguousarray(points)
    queries = np.ascontiguousarray(np.atleast_2d(queries))
    dtype = points.dtype
    m, n = len(queries), len(points)
    dim = points.shape[1]
    if metric == "l2_fma":
        wide = np.float64 if dtype == np.float32 else np.longdouble
        diff = (queries[:, None, :] - points[None, :, :]).astype(wide)
        acc = np.zeros((m, n), dtype=wide)
        for i in range(dim):
            acc = acc + diff[..., i] * diff[..., i]
        return acc.astype(dtype)
    terms = _terms(points, queries, metric)
    acc = np.zeros((m, n), dtype=dtype)
    if metric == "l2_simple":
        for i in range(dim):
            acc = acc + terms[..., i]
        return acc
    # Grouped order: ((a + b) + (c + e)) per group of four, then the 0 to 3
    # remaining coordinates from the highest index down.
    groups = dim // 4
    for j in range(groups):
        a, b, c, e = (terms[..., 4 * j + i] for i in range(4))
        acc = acc + ((a + b) + (c + e))
    for i in range(dim - 1, 4 * groups - 1, -1):
        acc = acc + terms[..., i]
    return acc


def is_exact(metric, *arrays):
    """Whether the oracle reproduces the tree's distances bit for bit."""
    if metric != "l2_fma":
        return True
    # Small integers square and sum exactly in any order.
    return all(np.array_equal(a, np.round(a)) and np.nanmax(np.abs(a), initial=0) <= 64 for a in arrays)


def _equal(actual, expected):
    """assert_array_equal, which costs ten times what the comparison does:
    called only to report a difference."""
    if not np.array_equal(actual, expected):
        np.testing.assert_array_equal(actual, expected)


def _close(actual, expected, exact):
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    if exact:
        _equal(actual, expected)
    else:
        np.testing.assert_allclose(actual, expected, rtol=RTOL[actual.dtype], atol=0)


def _admissible(row, r, slack=0.0):
    """Points a k-nearest search may report: finite distances below the bound.

    `slack` widens (> 0) or narrows (< 0) a radius bound relatively, for the
    approximate oracle.
    """
    finite = np.isfinite(row)
    if r is None:
        return finite & (row < np.finfo(row.dtype).max)
    return finite & (row < float(row.dtype.type(r)) * (1.0 + slack))


def check_knn(dists, idxs, points, queries, k, metric, r=None, table=None):
    """`query` output (m, k) against the exhaustive scan.

    Every filled slot must hold a distinct point with its exact distance, and
    the filled distances must be the c smallest admissible ones in ascending
    order. Together this fixes the index set up to the members of a tie group
    that straddles the k-th slot. Unfilled slots hold n and +inf.

    `table`, (m, n), replaces the scan's distances and is compared with
    exactly: distances made another way, or +inf for points never to be
    reported.
    """
    points = np.asarray(points)
    queries = np.atleast_2d(queries)
    n = len(points)
    dtype = points.dtype
    assert dists.dtype == dtype and idxs.dtype == np.uint32
    assert dists.shape == idxs.shape == (len(queries), k)
    exact = table is not None or is_exact(metric, points, queries)
    slack = 0.0 if exact else 4 * RTOL[np.dtype(dtype)]
    if table is None:
        table = distances(points, queries, metric)
    for row in range(len(queries)):
        d_row, i_row, full = dists[row], idxs[row], table[row]
        admissible = _admissible(full, r, slack)
        c = int((i_row != n).sum())
        surely = min(k, int(_admissible(full, r, -slack).sum()))
        assert surely <= c <= min(k, int(admissible.sum())), f"row {row}: {c} neighbours reported"
        _equal(i_row[c:], np.full(k - c, n, dtype=np.uint32))
        _equal(d_row[c:], np.full(k - c, np.inf, dtype=dtype))
        got = i_row[:c].astype(np.int64)
        assert len(set(got.tolist())) == c, f"row {row}: repeated index in {got}"
        assert admissible[got].all(), f"row {row}: reported a point beyond the bound"
        _close(d_row[:c], full[got], exact)
        _close(d_row[:c], np.sort(full[admissible])[:c], exact)
        assert np.all(d_row[1:c] >= d_row[: max(c - 1, 0)]), f"row {row}: not ascending"


def check_tie_order(idxs, unsorted_hits, unsorted_dists, k, r=None):
    """Members of a tie group come in the order of an unsorted radius search
    (`unsorted_hits`, `unsorted_dists`: one row per query, radius infinite):
    each row of `query` output begins with that search's first k hits within
    r, stably sorted by distance."""
    for row in range(len(idxs)):
        order = np.argsort(unsorted_dists[row], kind="stable")
        within = unsorted_dists[row][order] < (np.inf if r is None else r)
        first = unsorted_hits[row][order][within][:k]
        _equal(idxs[row][: len(first)], first)


def radius_expected(points, query, r, metric, full=None):
    """Indices strictly within r (r narrowed to the element type) and all
    distances: the scan's, or `full` (n) where given."""
    if full is None:
        full = distances(points, query, metric)[0]
    radius = full.dtype.type(r)
    return np.flatnonzero(full < radius), full


def check_radius_row(idx, dist, points, query, r, metric, is_sorted, full=None):
    """One row of `query_radius` output against the exhaustive scan, or
    exactly against the distances `full` (n) where given (as in `check_knn`)."""
    points = np.asarray(points)
    assert idx.dtype == np.uint32 and dist.dtype == points.dtype
    assert idx.ndim == dist.ndim == 1 and len(idx) == len(dist)
    exact = full is not None or is_exact(metric, points, np.asarray(query))
    expected, full = radius_expected(points, query, r, metric, full)
    got = idx.astype(np.int64)
    assert len(set(got.tolist())) == len(got), "repeated index"
    if exact:
        assert sorted(got.tolist()) == expected.tolist()
    else:
        radius = float(full.dtype.type(r))
        slack = RTOL[full.dtype] * 4
        surely_in = np.flatnonzero(full < radius * (1 - slack))
        maybe_in = np.flatnonzero(full < radius * (1 + slack))
        assert set(surely_in.tolist()) <= set(got.tolist()) <= set(maybe_in.tolist())
    _close(dist, full[got], exact)
    if is_sorted:
        assert np.all(dist[:-1] <= dist[1:]), "hits not in ascending distance"


def box_expected(points, lo, hi):
    """Indices of points that no dimension rejects (NaN never rejects)."""
    points = np.asarray(points)
    rejected = (np.asarray(lo)[None, :] > points) | (points > np.asarray(hi)[None, :])
    return np.flatnonzero(~rejected.any(axis=1))
