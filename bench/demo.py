"""Demonstration: build trees over a million points, answer queries, show timings.

Run through scripts/demo.sh, which builds the extension first. Times are
wall-clock seconds of this run; compare them with each other (and with the
peers measured in the same run), not with other machines or other runs.
"""

import inspect
import os
import subprocess
import sys
import time

import numpy as np

import quorbelin


def timed(label, fn):
    t0 = time.perf_counter()
    out = fn()
    print(f"  {label:<44} {time.perf_counter() - t0:8.4f} s")
    return out


def main():
    print("quorbelin classes:")
    for cls in (quorbelin.KDTree, quorbelin.DynamicKDTree):
        print(f"  {cls.__name__}{inspect.signature(cls)}")
        for name, member in vars(cls).items():
            if callable(member) and not name.startswith("_"):
                print(f"    .{name}{inspect.signature(member)}")

    rng = np.random.default_rng(0)
    n, m = 1_000_000, 100_000
    points = rng.random((n, 3))
    queries = rng.random((m, 3))
    print(f"\nbuilding over {n} uniform 3-D float64 points (leaf size 10):")
    tree = timed("KDTree(threads=1)  sequential", lambda: quorbelin.KDTree(points, threads=1))
    timed("KDTree(threads=None) process-wide pool", lambda: quorbelin.KDTree(points))
    timed("KDTree(threads=8)  pool for this build", lambda: quorbelin.KDTree(points, threads=8))
    try:
        from scipy.spatial import cKDTree

        timed("scipy cKDTree(leafsize=10)", lambda: cKDTree(points, leafsize=10))
    except ImportError:
        print("  (scipy not installed)")

    print(f"\nqueries ({m} rows; distances are squared):")
    for k in (1, 10):
        for workers in (1, -1):
            timed(f"query(k={k}, workers={workers})", lambda: tree.query(queries, k=k, workers=workers))
    r2 = 0.0134 ** 2  # about 10 neighbours per query
    timed("query_radius(r, sorted=False, workers=-1)",
          lambda: tree.query_radius(queries, r2, sorted=False, workers=-1))
    hits = timed("query_box([0.4]*3, [0.5]*3)", lambda: tree.query_box(np.full(3, 0.4), np.full(3, 0.5)))
    dists, idxs = tree.query(queries[:2], k=3)
    print(f"  first two rows, k=3: idxs={idxs.tolist()}")
    print(f"  box hits: {len(hits)} points")

    print("\ndynamic index (float64, batches of 100k appended, every 10th point removed):")
    dyn = quorbelin.DynamicKDTree(3, dtype="float64")
    for start in range(0, n, 100_000):
        dyn.add_points(points[start:start + 100_000])
    print(f"  appended {dyn.n_total} points in 10 batches")
    timed("remove_point x 100000", lambda: [dyn.remove_point(i) for i in range(0, n, 10)])
    print(f"  n_active={dyn.n_active} removed_len={dyn.removed_len}")
    for workers in (1, -1):
        timed(f"DynamicKDTree.query(k=10, workers={workers})",
              lambda: dyn.query(queries, k=10, workers=workers))

    print("\nside-by-side comparison (quick form of bench/compare.py):", flush=True)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "compare.py")
    subprocess.run([sys.executable, script, "--quick"], check=True)


if __name__ == "__main__":
    main()
