"""Side-by-side benchmark of quorbelin against the kd-tree libraries Python users know.

    /usr/bin/python3 bench/compare.py            # full: 1M points, 100k queries
    /usr/bin/python3 bench/compare.py --quick    # a smaller run for the demo
    /usr/bin/python3 bench/compare.py --sections 3d   # only some sections

Peers (Debian packages): python3-scipy (cKDTree), python3-pykdtree, python3-sklearn,
and python3-faiss (`IndexFlatL2`, exact brute force: the floor of the "highdim"
section; install libopenblas0-pthread, with the reference BLAS faiss is far slower).
Every cell is measured in this one run and reported as a ratio against the
fastest peer of that cell (this machine's speed drifts, absolute times don't
compare across runs). pykdtree takes its thread count from OMP_NUM_THREADS at
start-up, so its queries are measured in a child process per thread count; its
build runs on one thread and is timed beside quorbelin's.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

import quorbelin

try:
    from scipy.spatial import cKDTree
except ImportError:  # pragma: no cover - the peers are optional
    cKDTree = None
try:
    from sklearn.neighbors import KDTree as SkKDTree
except ImportError:  # pragma: no cover
    SkKDTree = None


# A call of a few milliseconds is timed until this much time has gone into it:
# the best of three such calls moved by 2x between runs on a shared machine.
MIN_TIMED_SECONDS = 0.2
MAX_CALLS = 100


def best_time(fn, repeats, min_seconds=MIN_TIMED_SECONDS):
    """The fastest of at least `repeats` calls, and of as many more as fit in
    `min_seconds` (at most MAX_CALLS in all)."""
    best = float("inf")
    spent = 0.0
    calls = 0
    while calls < repeats or (spent < min_seconds and calls < MAX_CALLS):
        t0 = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - t0
        best = min(best, elapsed)
        spent += elapsed
        calls += 1
    return best


def make_data(n, m, dtype, seed=0):
    rng = np.random.default_rng(seed)
    points = rng.random((n, 3)).astype(dtype)
    queries = rng.random((m, 3)).astype(dtype)
    return points, queries


def radius_for(n, neighbours=10):
    # Expected count in a ball of radius rho in the unit cube: n * 4/3 pi rho^3.
    return (neighbours / n / (4.0 / 3.0 * np.pi)) ** (1.0 / 3.0)


def pykdtree_child(args):
    """Runs in a child process whose OMP_NUM_THREADS is already set."""
    from pykdtree.kdtree import KDTree as PyKDTree

    out = {}
    for dtype in args.dtypes:
        points, queries = make_data(args.n, args.m, dtype)
        for leaf_label, leaf in (("leaf10", 10), ("default", None)):
            kw = {} if leaf is None else {"leafsize": leaf}
            tree = PyKDTree(points, **kw)
            out[f"build/{dtype}/{leaf_label}"] = best_time(lambda: PyKDTree(points, **kw), args.repeats)
            for k in (1, 10):
                out[f"knn/{dtype}/{leaf_label}/k{k}"] = best_time(lambda: tree.query(queries, k=k), args.repeats)
    json.dump(out, sys.stdout)


def pykdtree_highdim_child(args):
    """As `pykdtree_child`, over the cells of `section_highdim`."""
    from pykdtree.kdtree import KDTree as PyKDTree

    out = {}
    for dim, n in highdim_cells(args):
        points, queries = make_highdim_data(n, args.hd_queries, dim)
        tree = PyKDTree(points)
        for k in (1, 10):
            out[f"{dim}/k{k}"] = best_time(lambda: tree.query(queries, k=k), args.repeats)
    json.dump(out, sys.stdout)


def run_pykdtree(args, threads, child="3d"):
    """pykdtree's cells, from a child process on `threads` OpenMP threads ({} when pykdtree is missing)."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    return run_child(args, ["--pykdtree-child", child, "--n", str(args.n), "--m", str(args.m),
                            "--hd-queries", str(args.hd_queries),
                            "--hd-dims", *map(str, args.hd_dims), "--dtypes", *args.dtypes], env)


def table(title, rows):
    print(f"\n## {title}")
    print(f"{'cell':<34} {'quorbelin':>10} {'best peer':>22} {'ratio':>7}")
    for cell, ours, peers in rows:
        peers = {k: v for k, v in peers.items() if v is not None}
        if peers:
            name, t = min(peers.items(), key=lambda kv: kv[1])
            print(f"{cell:<34} {ours:>9.4f}s {name + f' {t:.4f}s':>22} {t / ours:>6.2f}x")
        else:
            print(f"{cell:<34} {ours:>9.4f}s {'-':>22} {'-':>7}")


def section_3d(args):
    """Builds, k-nearest and radius queries over uniform 3-D points."""
    print(f"\n# {args.n} uniform 3-D points, {args.m} queries, best of {args.repeats}+ calls (0.2 s each cell)")
    pyk = {1: run_pykdtree(args, 1), args.threads: run_pykdtree(args, args.threads)}

    build_rows, knn_rows, radius_rows = [], [], []
    for dtype in args.dtypes:
        points, queries = make_data(args.n, args.m, dtype)
        q64 = queries.astype(np.float64)
        for leaf_label, leaf in (("leaf10", 10), ("default", None)):
            ours_kw = {} if leaf is None else {"leaf_size": leaf}
            sp_kw = {} if leaf is None else {"leafsize": leaf}
            sk_kw = {} if leaf is None else {"leaf_size": leaf}

            tree = quorbelin.KDTree(points, threads=1, **ours_kw)
            t_seq = best_time(lambda: quorbelin.KDTree(points, threads=1, **ours_kw), args.repeats)
            t_par = best_time(lambda: quorbelin.KDTree(points, **ours_kw), args.repeats)
            sp_tree = cKDTree(points, **sp_kw) if cKDTree else None
            sp_build = best_time(lambda: cKDTree(points, **sp_kw), args.repeats) if cKDTree else None
            sk_tree = SkKDTree(points, **sk_kw) if SkKDTree else None
            sk_build = best_time(lambda: SkKDTree(points, **sk_kw), args.repeats) if SkKDTree else None
            build_peers = {"scipy": sp_build, "sklearn": sk_build,
                           "pykdtree": pyk[1].get(f"build/{dtype}/{leaf_label}")}
            build_rows.append((f"{dtype} {leaf_label} sequential", t_seq, build_peers))
            build_rows.append((f"{dtype} {leaf_label} pool", t_par, build_peers))

            for k in (1, 10):
                for threads in (1, args.threads):
                    workers = 1 if threads == 1 else -1
                    ours = best_time(lambda: tree.query(queries, k=k, workers=workers), args.repeats)
                    sp_workers = 1 if threads == 1 else -1
                    peers = {
                        "scipy": best_time(lambda: sp_tree.query(q64 if dtype == "float32" else queries,
                                                                 k=k, workers=sp_workers), args.repeats)
                        if sp_tree is not None else None,
                        "pykdtree": pyk[threads].get(f"knn/{dtype}/{leaf_label}/k{k}"),
                    }
                    if threads == 1 and sk_tree is not None:  # sklearn's KDTree has no threads
                        peers["sklearn"] = best_time(lambda: sk_tree.query(queries, k=k), args.repeats)
                    knn_rows.append((f"{dtype} {leaf_label} k={k} t={threads}", ours, peers))

            if leaf_label == "leaf10":
                rho = radius_for(args.n)
                r2 = rho * rho  # quorbelin's l2 radius is squared
                for threads in (1, args.threads):
                    workers = 1 if threads == 1 else -1
                    t_unsorted = best_time(lambda: tree.query_radius(queries, r2, sorted=False, workers=workers),
                                           args.repeats)
                    t_sorted = best_time(lambda: tree.query_radius(queries, r2, sorted=True, workers=workers),
                                         args.repeats)
                    peers = {}
                    if sp_tree is not None:
                        sp16 = cKDTree(points)
                        peers["scipy(leaf16)"] = best_time(
                            lambda: sp16.query_ball_point(q64 if dtype == "float32" else queries, rho,
                                                          workers=workers, return_sorted=False), args.repeats)
                    radius_rows.append((f"{dtype} unsorted t={threads}", t_unsorted, peers))
                    radius_rows.append((f"{dtype} sorted t={threads}", t_sorted, peers))

    table("build", build_rows)
    table("k-nearest queries", knn_rows)
    table("radius queries (about 10 hits per query)", radius_rows)


def section_dynamic(args):
    """DynamicKDTree against a static KDTree over the same live points, and its
    appends against rebuilding a scipy tree over everything added so far."""
    n, m, reps = args.n, args.m, args.repeats
    print(f"\n# DynamicKDTree: {n} uniform 3-D points appended in batches, every 10th removed,"
          f" {m} queries, best of {reps}+ calls (0.2 s each cell)")
    print("# query cells: dynamic time / static KDTree time over the same live points (< 1.5 wanted)")
    print("# append cells: append time per batch / scipy cKDTree rebuild over all points so far")
    print(f"{'cell':<40} {'dynamic':>10} {'reference':>10} {'ratio':>7}")

    def row(cell, ours, ref):
        print(f"{cell:<40} {ours:>9.4f}s {ref:>9.4f}s {ours / ref:>7.3f}x", flush=True)

    for dtype in args.dtypes:
        points, queries = make_data(n, m, dtype)
        for batches in (10, 1000):
            size = n // batches

            def build_forest():
                forest = quorbelin.DynamicKDTree(3, dtype, leaf_size=10)
                for b in range(batches):
                    forest.add_points(points[b * size:(b + 1) * size])
                return forest

            forest = build_forest()
            t_append = best_time(build_forest, reps) / batches
            for i in range(0, batches * size, 10):
                forest.remove_point(i)
            # scipy has no append: the peer rebuilds over all points so far. A
            # dozen batch ends spread over the run estimate the mean rebuild.
            ends = sorted({size * (b + 1) for b in np.linspace(0, batches - 1, min(batches, 12)).astype(int)})
            sp_rebuild = np.mean([best_time(lambda: cKDTree(points[:end]), 1, 0.0) for end in ends]) \
                if cKDTree else float("nan")
            label = f"{dtype} {batches}x{size}"
            row(f"{label} append per batch", t_append, sp_rebuild)

            live = np.ones(batches * size, dtype=bool)
            live[::10] = False
            static = quorbelin.KDTree(points[:batches * size][live], leaf_size=10)
            r2 = radius_for(int(live.sum())) ** 2  # about 10 hits; l2 radii are squared
            for threads in (1, args.threads):
                workers = 1 if threads == 1 else -1
                for k in (1, 10):
                    ours = best_time(lambda: forest.query(queries, k=k, workers=workers), reps)
                    ref = best_time(lambda: static.query(queries, k=k, workers=workers), reps)
                    row(f"{label} k={k} t={threads}", ours, ref)
                ours = best_time(lambda: forest.query_radius(queries, r2, workers=workers), reps)
                ref = best_time(lambda: static.query_radius(queries, r2, workers=workers), reps)
                row(f"{label} radius t={threads}", ours, ref)


# (dimension, points) of the high-dimensional cells.
HIGHDIM_CELLS = ((8, 500_000), (16, 200_000), (64, 100_000))


def highdim_cells(args):
    """The (dimension, n) cells that `--hd-dims` selects."""
    return [(dim, n) for dim, n in HIGHDIM_CELLS if dim in args.hd_dims]


def make_highdim_data(n, m, dim, seed=0):
    rng = np.random.default_rng(seed)
    return rng.random((n, dim)), rng.random((m, dim))


def faiss_flat_time(points, queries, k, threads, repeats):
    """Exact brute force (`IndexFlatL2`, float32 only) on `threads` threads, or None.

    faiss's OpenMP threads and the BLAS's own threads must not both be many:
    with 8 of each a search took 8x as long as on one thread. So on several
    threads either OpenMP or the BLAS gets them, and the faster counts.
    """
    try:
        import faiss
    except ImportError:  # pragma: no cover - the floor is optional
        return None
    try:  # the BLAS's own threads too, or a "1 thread" cell runs on all of them
        from threadpoolctl import threadpool_limits
    except ImportError:  # pragma: no cover
        threadpool_limits = None
    index = faiss.IndexFlatL2(points.shape[1])
    index.add(np.ascontiguousarray(points, dtype=np.float32))
    q32 = np.ascontiguousarray(queries, dtype=np.float32)
    splits = [(threads, 1)] if threads == 1 else [(threads, 1), (1, threads)]
    best = None
    for omp, blas in splits:
        faiss.omp_set_num_threads(omp)
        if threadpool_limits is None:
            t = best_time(lambda: index.search(q32, k), repeats)
        else:
            with threadpool_limits(limits=blas, user_api="blas"):
                t = best_time(lambda: index.search(q32, k), repeats)
        best = t if best is None else min(best, t)
    return best


def section_highdim(args):
    """k-nearest queries over uniform float64 points in 8, 16 and 64 dimensions.

    Besides the tree peers, faiss's exact brute force is the floor: the column
    `faiss/ours` is its time over quorbelin's (1 would match it). `ns/row` is
    quorbelin's time per query and stored point, the time per distance where a
    query visits every point (64-D).
    """
    m = args.hd_queries
    print(f"\n# uniform float64, {m} queries, best of {args.repeats}+ calls (0.2 s each cell)")
    pyk = {t: run_pykdtree(args, t, child="highdim") for t in (1, args.threads)}
    print(f"{'cell':<28} {'quorbelin':>10} {'best tree peer':>24} {'ratio':>7} {'faiss/ours':>11} {'ns/row':>7}")
    for dim, n in highdim_cells(args):
        points, queries = make_highdim_data(n, m, dim)
        tree = quorbelin.KDTree(points)
        sp_tree = cKDTree(points) if cKDTree else None
        for k in (1, 10):
            for threads in (1, args.threads):
                workers = 1 if threads == 1 else -1
                ours = best_time(lambda: tree.query(queries, k=k, workers=workers), args.repeats)
                peers = {"pykdtree": pyk[threads].get(f"{dim}/k{k}")}
                if sp_tree is not None:
                    peers["scipy"] = best_time(lambda: sp_tree.query(queries, k=k, workers=workers), args.repeats)
                peers = {name: t for name, t in peers.items() if t is not None}
                floor = faiss_flat_time(points, queries, k, threads, args.repeats)
                cell = f"{dim}-D n={n} k={k} t={threads}"
                name, t = min(peers.items(), key=lambda kv: kv[1]) if peers else ("-", None)
                peer_txt = f"{name} {t:.4f}s" if t is not None else "-"
                ratio_txt = f"{t / ours:6.2f}x" if t is not None else "-"
                floor_txt = f"{floor / ours:10.3f}" if floor is not None else "-"
                print(f"{cell:<28} {ours:>9.4f}s {peer_txt:>24} {ratio_txt:>7} {floor_txt:>11} "
                      f"{ours / (m * n) * 1e9 * threads:>7.2f}")


# The build cells: (label, dimension, sizes, dtype). 64-D stops at 100,000 points.
BUILD_CELLS = [
    *[(f"{d}-D f64", d, (10_000, 100_000, 1_000_000), "float64") for d in (2, 3, 8, 16)],
    ("64-D f64", 64, (10_000, 100_000), "float64"),
    ("3-D f32", 3, (10_000, 100_000, 1_000_000), "float32"),
]
BUILD_LEAF = 10
PEAK_N = 4_000_000


def build_points(kind, d, n, dtype):
    """The points of one build cell; `kind` "face" is the RGB colours of scipy's face image."""
    if kind == "face":
        try:
            from scipy.datasets import face
            img = face()
        except Exception:  # older SciPy, or the dataset is not downloaded
            import warnings
            from scipy import misc
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                img = misc.face()
        return np.ascontiguousarray(img.reshape(-1, 3).astype(np.float64))
    return np.random.default_rng(d * 1000 + n % 997).random((n, d)).astype(dtype)


def build_cells(args):
    cells = [("face RGB f64", "face", 3, None, "float64")]
    for label, d, sizes, dtype in BUILD_CELLS:
        for n in sizes:
            if args.quick and n > 100_000:
                continue
            cells.append((f"{label} n={n:,}", "uniform", d, n, dtype))
    return cells


def peak_child(args):
    """Peak and kept memory of one build, in a fresh process that already holds the input.

    The peak is the growth of the resident high-water mark (VmHWM, what ru_maxrss reports, reset
    just before the build), the kept memory the growth of the resident size; both over the input's
    nbytes.
    """

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError(field)

    # Filled in slices, so that no temporary raises the high-water mark above the input.
    rng = np.random.default_rng(7)
    points = np.empty((PEAK_N, 3))
    for start in range(0, PEAK_N, 65536):
        points[start:start + 65536] = rng.random((min(65536, PEAK_N - start), 3))
    rss0 = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:  # forget the high-water mark of start-up
        f.write("5")
    peak0 = status("VmHWM")
    if args.peak_child == "quorbelin-1":
        keep = quorbelin.KDTree(points, leaf_size=BUILD_LEAF, threads=1)
    elif args.peak_child == "quorbelin-pool":
        keep = quorbelin.KDTree(points, leaf_size=BUILD_LEAF)
    elif args.peak_child == "scipy":
        keep = cKDTree(points, leafsize=BUILD_LEAF)
    else:
        from pykdtree.kdtree import KDTree as PyKDTree
        keep = PyKDTree(points, leafsize=BUILD_LEAF)
    peak1 = status("VmHWM")
    kept = status("VmRSS") - rss0
    json.dump({"peak": (peak1 - max(peak0, rss0)) / points.nbytes, "kept": kept / points.nbytes},
              sys.stdout)
    del keep


def run_child(args, extra, env=None):
    cmd = [sys.executable, __file__, "--repeats", str(args.repeats), *extra]
    if args.quick:
        cmd.append("--quick")
    try:
        res = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
    except (subprocess.CalledProcessError, FileNotFoundError) as e:  # peer missing
        print(f"# child {extra} failed: {getattr(e, 'stderr', e)}".strip()[:300])
        return {}
    return json.loads(res.stdout)


def interleaved_best(calls, repeats, rounds=3):
    """The best time of each call in `calls` (name -> function), timed in `rounds` alternating
    rounds of MIN_TIMED_SECONDS / rounds each, so that a slow spell of the machine falls on all
    of them rather than on whichever happened to run then."""
    best = dict.fromkeys(calls, float("inf"))
    for _ in range(rounds):
        for name, fn in calls.items():
            best[name] = min(best[name], best_time(fn, max(1, repeats // rounds), MIN_TIMED_SECONDS / rounds))
    return best


def section_build(args):
    """Tree construction (leaf size 10) against pykdtree and scipy, and its peak memory."""
    print(f"\n# build, leaf size {BUILD_LEAF}, best of {args.repeats}+ calls (0.2 s each cell, in 3 alternating"
          " rounds); ratio = peer time / quorbelin time")
    try:
        # Its build runs on one thread whatever OMP_NUM_THREADS says, so it is timed here,
        # beside quorbelin's.
        from pykdtree.kdtree import KDTree as PyKDTree
    except ImportError:  # pragma: no cover
        PyKDTree = None
    print(f"{'cell':<24} {'q t=1':>9} {'q pool':>9} {'pykdtree':>9} {'scipy':>9}"
          f" {'pyk/q1':>7} {'sp/q1':>7} {'pyk/qP':>7} {'sp/qP':>7}")
    for label, kind, d, n, dtype in build_cells(args):
        points = build_points(kind, d, n, dtype)
        calls = {"t1": lambda: quorbelin.KDTree(points, leaf_size=BUILD_LEAF, threads=1),
                 "tp": lambda: quorbelin.KDTree(points, leaf_size=BUILD_LEAF)}
        if PyKDTree:
            calls["pk"] = lambda: PyKDTree(points, leafsize=BUILD_LEAF)
        if cKDTree:
            calls["sp"] = lambda: cKDTree(points, leafsize=BUILD_LEAF)
        best = interleaved_best(calls, args.repeats)
        t1, tp, pk, sp = best["t1"], best["tp"], best.get("pk"), best.get("sp")

        def fmt(t):
            return f"{t:>8.4f}s" if t is not None else f"{'-':>9}"

        def ratio(peer, ours):
            return f"{peer / ours:>7.2f}" if peer is not None else f"{'-':>7}"

        print(f"{label:<24} {fmt(t1)} {fmt(tp)} {fmt(pk)} {fmt(sp)}"
              f" {ratio(pk, t1)} {ratio(sp, t1)} {ratio(pk, tp)} {ratio(sp, tp)}")
    print(f"\n## extra memory, {PEAK_N:,} 3-D float64 points (fresh process each; x input nbytes)")
    for who in ("quorbelin-1", "quorbelin-pool", "pykdtree", "scipy"):
        m = run_child(args, ["--peak-child", who])
        if m:
            print(f"{who:<16} peak {m['peak']:.2f}x  kept {m['kept']:.2f}x")


# Each section measures one family of cells; `--sections` picks some of them.
SECTIONS = {
    "3d": section_3d,
    "highdim": section_highdim,
    "build": section_build,
    "dynamic": section_dynamic,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="200k points, 20k queries, best of 5")
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--m", type=int, default=100_000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 8)
    ap.add_argument("--dtypes", nargs="+", default=["float64", "float32"])
    ap.add_argument("--sections", nargs="+", choices=sorted(SECTIONS), default=None,
                    help="which sections to run (default: all; --quick: 3d)")
    ap.add_argument("--hd-queries", type=int, default=10_000,
                    help="queries per cell of the highdim section (64-D scans every point per query)")
    ap.add_argument("--hd-dims", type=int, nargs="+", choices=[d for d, _ in HIGHDIM_CELLS],
                    default=[d for d, _ in HIGHDIM_CELLS], help="the highdim section's dimensions")
    ap.add_argument("--pykdtree-child", choices=("3d", "highdim"), default=None, help=argparse.SUPPRESS)
    ap.add_argument("--peak-child", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.quick:
        # Best of 5: a cell takes a few milliseconds, where one call alone
        # mostly measures the shared machine's noise.
        args.n, args.m, args.repeats = 200_000, 20_000, 5
    if args.pykdtree_child:
        (pykdtree_highdim_child if args.pykdtree_child == "highdim" else pykdtree_child)(args)
        return
    if args.peak_child:
        peak_child(args)
        return
    sections = args.sections or (["3d"] if args.quick else list(SECTIONS))
    print("# ratio = fastest peer time / quorbelin time (> 1 means quorbelin is faster)")
    for name in sections:
        SECTIONS[name](args)


if __name__ == "__main__":
    main()
