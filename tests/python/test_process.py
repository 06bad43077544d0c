"""The process around a call: worker threads, interpreter exit, fork() and
allocation failures. Each scenario runs in a new interpreter, so that an abort
or a hang fails one test instead of ending the suite."""

import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorbelin

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_script(body, env=None, timeout=600):
    code = "import os, sys\nimport numpy as np\nimport quorbelin\n" + textwrap.dedent(body)
    return subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        env={**os.environ, **(env or {})},
        timeout=timeout,
    )


def assert_clean_exit(out):
    assert out.returncode == 0, f"exit status {out.returncode}\n{out.stderr[-3000:]}"
    assert "terminate" not in out.stderr, out.stderr[-3000:]


# Every result is compared with the single-threaded one.
SAME_AS_SERIAL = """
def same(a, b):
    return all(np.array_equal(x, y) for x, y in zip(a, b))

rng = np.random.default_rng(5)
P = rng.random((20000, 3))
Q = rng.random((500, 3))
serial = quorbelin.KDTree(P, threads=1)
want = serial.query(Q, k=3)
"""


@pytest.mark.parametrize(
    "env, body",
    [
        ({}, "for _ in range(10): tree = quorbelin.KDTree(P, threads=65535)"),
        ({}, "for _ in range(30): tree = quorbelin.KDTree(P, threads=8192)"),
        ({"RAYON_NUM_THREADS": "65535"}, "tree = serial"),
    ],
    ids=["threads=65535", "threads=8192", "RAYON_NUM_THREADS=65535"],
)
def test_huge_thread_counts_neither_abort_nor_change_results(env, body):
    out = run_script(
        SAME_AS_SERIAL
        + body
        + """
assert same(tree.query(Q, k=3, workers=-1), want)
assert same(tree.query(Q, k=3, workers=65535), want)
print("tasks", len(os.listdir("/proc/self/task")))
""",
        env=env,
    )
    assert_clean_exit(out)


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                    reason="needs root to take a thread limit that applies to the process")
def test_threads_the_system_refuses_are_a_failure_of_the_call():
    # As an ordinary user with a process limit of 1, no thread can be started.
    out = run_script(
        SAME_AS_SERIAL
        + """
import json, resource
os.setgid(65534)
os.setuid(65534)
_, hard = resource.getrlimit(resource.RLIMIT_NPROC)
resource.setrlimit(resource.RLIMIT_NPROC, (1, hard))
calls = [
    lambda: quorbelin.KDTree(P, threads=4),
    lambda: quorbelin.KDTree(P),
    lambda: serial.query(Q, k=3, workers=4),
    lambda: serial.query(Q, k=3, workers=-1),
    lambda: serial.query_radius(Q, 0.01, workers=2),
]
for call in calls:
    try:
        call()
        print(json.dumps("no error"))
    except BaseException as e:
        print(json.dumps([type(e).__name__, *e.args]))
resource.setrlimit(resource.RLIMIT_NPROC, (hard, hard))
# Nothing was left half made: the same calls now work.
assert same(serial.query(Q, k=3, workers=-1), want)
assert same(serial.query(Q, k=3, workers=4), want)
assert same(quorbelin.KDTree(P, threads=4).query(Q, k=3), want)
assert same(quorbelin.KDTree(P).query(Q, k=3), want)
"""
    )
    assert_clean_exit(out)
    import json

    got = [json.loads(line) for line in out.stdout.splitlines()]
    cause = ": failed to spawn a worker thread: Resource temporarily unavailable (os error 11)"
    assert got == [
        ["PanicException", "rayon pool" + cause],
        ["PanicException", "The global thread pool has not been initialized." + cause],
        ["PanicException", "thread pool build" + cause],
        ["PanicException", "The global thread pool has not been initialized." + cause],
        ["PanicException", "thread pool build" + cause],
    ]


def test_pools_made_one_after_another_do_not_pile_up_threads():
    out = run_script(
        """
points = np.random.default_rng(2).random((2000, 3))
queries = points[:50]
before = len(os.listdir("/proc/self/task"))
for _ in range(10000):
    tree = quorbelin.KDTree(points, threads=64)
for _ in range(3000):
    tree.query(queries, k=2, workers=3)
print(before, len(os.listdir("/proc/self/task")), len(os.sched_getaffinity(0)))
"""
    )
    assert_clean_exit(out)
    before, after, cpus = map(int, out.stdout.split())
    # Bounded by the largest pool in use plus the CPU count, however many
    # pools came before (the workers are capped at the CPU count; oneTBB may
    # briefly start a few more while arenas come and go).
    assert after - before <= 64 + cpus


EXIT_WHILE_IN_CALLS = """
import threading, time
rng = np.random.default_rng(1)
P = rng.random((100000, 3))
Q = rng.random((2000, 3))
tree = quorbelin.KDTree(P)
forest = quorbelin.DynamicKDTree(3, dtype="float64")
forest.add_points(P)
calls = {{
    "query": lambda: tree.query(Q, k=8),
    "workers": lambda: tree.query(Q, k=8, workers=4),
    "build": lambda: quorbelin.KDTree(P),
    "dynamic": lambda: forest.query_radius(Q, 1e-4, workers=-1),
}}
call = calls["{mode}"]

def loop():
    while True:
        call()

for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
"""


@pytest.mark.parametrize("mode", ["query", "workers", "build", "dynamic"])
def test_interpreter_exit_while_daemon_threads_are_inside_calls(mode):
    for attempt in range(10):
        out = run_script(EXIT_WHILE_IN_CALLS.format(mode=mode))
        assert out.returncode == 0, f"run {attempt}: status {out.returncode}\n{out.stderr[-3000:]}"
        assert "terminate" not in out.stderr, out.stderr[-3000:]


def test_fork_while_another_thread_uses_the_pool():
    out = run_script(
        SAME_AS_SERIAL
        + """
import signal, threading
tree = quorbelin.KDTree(P)
want_radius = tree.query_radius(Q, 0.001)
stop = threading.Event()

def busy():
    while not stop.is_set():
        tree.query(Q, k=2, workers=-1)

thread = threading.Thread(target=busy)
thread.start()
failed = []
for attempt in range(10):
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)  # a hang ends the child with SIGALRM
        ok = same(tree.query(Q, k=3, workers=-1), want)
        ok &= same(tree.query(Q, k=3, workers=4), want)
        ok &= same(quorbelin.KDTree(P, threads=4).query(Q, k=3, workers=2), want)
        ok &= same(quorbelin.KDTree(P).query(Q, k=3), want)
        got_radius = tree.query_radius(Q, 0.001, workers=-1)
        ok &= all(same(a, b) for a, b in zip(got_radius, want_radius))
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        failed.append((attempt, status))
stop.set()
thread.join()
print(failed)
"""
    )
    assert_clean_exit(out)
    assert out.stdout.strip() == "[]"


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer ends the process on an impossible allocation")
@pytest.mark.parametrize(
    "make, slot_bytes",
    [
        (lambda: quorbelin.KDTree(np.random.rand(50, 3)), 12),
        (lambda: quorbelin.KDTree(np.random.rand(50, 5).astype(np.float32)), 8),
        (lambda: _forest(np.random.rand(50, 2)), 12),
    ],
    ids=["KDTree float64", "KDTree float32", "DynamicKDTree float64"],
)
@pytest.mark.parametrize("rows", [1, 3])
def test_result_slots_that_cannot_be_allocated_are_named(make, slot_bytes, rows):
    tree = make()
    x = np.zeros((rows, tree.dim), dtype=tree.dtype)
    k = 10**12
    slots = rows * k
    with pytest.raises(MemoryError, match=re.escape(
            f"cannot allocate {slots} result slots ({slots * slot_bytes} bytes)")):
        tree.query(x, k=k)
    dists, idxs = tree.query(x, k=2)  # still usable
    assert dists.shape == idxs.shape == (rows, 2)


def _forest(points):
    forest = quorbelin.DynamicKDTree(points.shape[1], dtype="float64")
    forest.add_points(points)
    return forest


# The address space is capped a little above what the process maps already,
# so that an allocation fails the same way whatever the machine overcommits.
LIMITED_ADDRESS_SPACE = """
import json, resource
_, hard = resource.getrlimit(resource.RLIMIT_AS)

def limit(extra):
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (mapped + extra, hard))

def unlimit():
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer ends the process on an impossible allocation")
@pytest.mark.parametrize(
    "dim, dtype, capacity",
    [(3, "float32", 2**40), (2, "float64", 2**36), (1000, "float32", 2**33)],
)
def test_a_capacity_whose_rows_cannot_be_allocated_is_named(dim, dtype, capacity):
    out = run_script(
        LIMITED_ADDRESS_SPACE
        + f"""
limit(256 << 20)
try:
    quorbelin.DynamicKDTree({dim}, dtype="{dtype}", capacity={capacity})
    print(json.dumps("no error"))
except MemoryError as e:
    unlimit()
    print(json.dumps(e.args))
"""
    )
    assert_clean_exit(out)
    size = capacity * dim * np.dtype(dtype).itemsize
    assert json.loads(out.stdout) == [f"cannot allocate rows for a capacity of {capacity} points ({size} bytes)"]


# add_points under a cap raised step by step: first the copy of the batch
# fails, then the append (the grown store, the rebuilt sub-trees), then the
# batch fits. Every failure names what it could not allocate and leaves the
# forest as it was: counts, removals and answers.
@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer ends the process on an impossible allocation")
def test_an_append_that_runs_out_of_memory_is_named_and_changes_nothing():
    out = run_script(
        LIMITED_ADDRESS_SPACE
        + """
rng = np.random.default_rng(8)
forest = quorbelin.DynamicKDTree(200, dtype="float64")
forest.add_points(rng.random((1000, 200)))
forest.remove_point(7)
queries = rng.random((20, 200))
want = forest.query(queries, k=5)
state = (forest.n_total, forest.n_active, forest.removed_len)
batch = rng.random((30000, 200))  # 48 MB; slots stay below the pool's rebuild size
messages = []
for extra in range(2 << 20, 400 << 20, 4 << 20):
    limit(extra)
    try:
        added = forest.add_points(batch)
    except MemoryError as e:
        unlimit()
        messages.append(e.args)
        assert (forest.n_total, forest.n_active, forest.removed_len) == state
        assert all(np.array_equal(a, b) for a, b in zip(forest.query(queries, k=5), want))
        continue
    unlimit()
    break
print(json.dumps({"messages": messages, "added": added, "n_total": forest.n_total}))
"""
    )
    assert_clean_exit(out)
    got = json.loads(out.stdout)
    copy = ["cannot allocate a copy of 6000000 values (48000000 bytes)"]
    append = ["cannot allocate rows and sub-trees for 30000 more points (the forest is unchanged)"]
    assert copy in got["messages"] and append in got["messages"], got["messages"]
    assert all(m in (copy, append) for m in got["messages"]), got["messages"]
    assert got["added"] == [1000, 31000] and got["n_total"] == 31000
