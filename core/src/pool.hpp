#pragma once
// Worker pools on oneTBB.
//
// A `Pool` has a fixed count of logical workers (at most 65535, not limited
// by the CPU count). One process-wide pool, `global()`, is created on first
// use and sized from RAYON_NUM_THREADS / RAYON_RS_NUM_CPUS or the available
// CPUs; it lives until the process ends. Pools made for one call are released
// when they go out of scope, without waiting for their threads to exit.
//
// Worker threads are a process resource. All pools share one set of oneTBB
// worker threads, capped for the life of the process at the CPUs available
// when the first pool is made, and never ended: a pool of n logical workers
// runs on min(n, that cap) threads (its caller included). oneTBB may start a
// few threads beyond the cap while arenas come and go quickly; later work
// reuses them. No result depends
// on the thread count, only the speed does, and no thread count a caller can
// ask for makes the process start more threads than it can run at once.
// Before a pool's work may need worker threads that do not exist yet, the
// pool checks that the system can give them; if not, the caller gets the
// pool's failure (oneTBB would otherwise end the process on its own thread).
//
// After fork() the child has only the forking thread, and the library's
// state may hold locks of threads that no longer exist: there every pool runs
// its work on the calling thread, in index order, without touching oneTBB.
//
// `join` and `for_each_index` run in the pool of the calling task; called
// from a thread that belongs to no pool, they hand the whole operation to the
// process-wide pool and wait. Exceptions, `Panic` included, reach the waiting
// caller intact.

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <cxxabi.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "failure.hpp"

namespace quorbelin::pool {

/// No pool has more threads than this.
inline constexpr std::size_t MAX_THREADS = 65535;

/// CPUs this process may use: the affinity mask (or the online processors
/// when it cannot be read), limited by the cgroup v2 or v1 CPU quota; 1 when
/// no count can be determined. Read anew on every call.
std::size_t available_cpus();

/// An unsigned decimal integer (digits only, no sign or blanks, fits 64 bits).
std::optional<std::size_t> parse_unsigned(std::string_view text);

/// Size of the process-wide pool from the two environment values (nullptr when
/// unset): RAYON_NUM_THREADS above 0 gives the size and 0 selects
/// `available`; if it is unset or not a number, RAYON_RS_NUM_CPUS above 0
/// gives the size; otherwise `available`. Capped at MAX_THREADS.
std::size_t global_pool_size_from_env(const char* rayon_num_threads,
                                      const char* rayon_rs_num_cpus, std::size_t available);

/// Parsers for the cgroup CPU quota, separated from the file system for tests.
namespace cgroup {

/// The process's cgroup paths from /proc/self/cgroup: the unified (v2) entry
/// "0::<path>" and the v1 hierarchy whose controllers include "cpu".
struct ProcCgroup {
    std::optional<std::string> v2_path;
    std::optional<std::string> v1_cpu_path;
};
ProcCgroup parse_proc_cgroup(std::string_view contents);

/// A cgroup file-system mount: the cgroup path it exposes and where.
struct Mount {
    std::string root;
    std::string mount_point;
};
/// The cgroup2 mount and the cgroup v1 mount carrying the "cpu" controller,
/// from /proc/self/mountinfo (octal escapes in paths decoded).
struct Mounts {
    std::optional<Mount> v2;
    std::optional<Mount> v1_cpu;
};
Mounts parse_mountinfo(std::string_view contents);

/// CPUs allowed by a cgroup v2 "cpu.max" ("<quota> <period>" or "max ..."):
/// ceil(quota / period), at least 1; nullopt for no limit or bad contents.
std::optional<std::size_t> parse_cpu_max(std::string_view contents);

/// The same for cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us (-1: no limit).
std::optional<std::size_t> parse_cfs_quota(std::string_view quota, std::string_view period);

/// Reads a whole file, nullopt when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

/// The quota of the process's cgroup: v2 cpu.max first, then v1, read through
/// `read` (/proc/self/cgroup, /proc/self/mountinfo and the cgroup files).
std::optional<std::size_t> cpu_quota_limit(const FileReader& read);

}  // namespace cgroup

namespace detail {

// Depth of pool tasks running on this thread; > 0 inside any pool's task.
inline thread_local std::size_t tls_task_depth = 0;

/// Set in a child process made by fork(); pools there run on the calling thread.
inline std::atomic<bool> forked_child{false};

inline bool in_forked_child() { return forked_child.load(std::memory_order_relaxed); }

/// Worker threads seen running a task so far (each counted once).
inline std::atomic<std::size_t> workers_seen{0};

/// Counts the calling thread in `workers_seen` the first time.
void note_worker_thread() noexcept;

struct TaskScope {
    /// A task taken by a pool thread: the outermost one on a thread that is
    /// not inside a `Pool::run` of its own marks a worker thread.
    TaskScope() {
        if (tls_task_depth++ == 0) note_worker_thread();
    }
    /// The calling thread of `Pool::run`.
    struct Caller {};
    explicit TaskScope(Caller) { ++tls_task_depth; }
    ~TaskScope() { --tls_task_depth; }
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;
};

/// The process's cap on pool threads (the calling threads included): the
/// CPUs available at the first call, at least 1. The first call sets oneTBB's
/// process-wide limit to it, before any arena exists, for the life of the process.
std::size_t ensure_thread_limit();

/// Whether `count` more threads with oneTBB's stack size can exist at once
/// now: starts them, lets them meet, ends them. nullopt when they could; else
/// the system's error, e.g. "Resource temporarily unavailable (os error 11)".
std::optional<std::string> probe_threads(std::size_t count);

}  // namespace detail

/// A worker pool with a fixed count of logical workers.
class Pool {
public:
    /// A pool of min(threads, MAX_THREADS) logical workers (the calling
    /// thread of `run` counts as one of them); 0 means `available_cpus()`.
    /// Failure to create it, or to get the threads its work needs, is the
    /// internal failure "<failure>: <description>"; the callers name their
    /// pool ("rayon pool" for a tree build's own pool).
    explicit Pool(std::size_t threads, std::string_view failure = "rayon pool");
    /// Releases the pool; does not wait for its threads to exit.
    ~Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    /// The logical workers.
    std::size_t threads() const { return threads_; }
    /// The OS threads its work runs on at most, the caller's included.
    std::size_t os_threads() const { return os_threads_; }

    /// Runs `f` inside this pool and waits; returns its result or rethrows its
    /// exception. `join` and `for_each_index` inside `f` use this pool.
    template <class F>
    auto run(F&& f) -> decltype(f()) {
        if (detail::in_forked_child()) {
            detail::TaskScope scope{detail::TaskScope::Caller{}};
            return f();
        }
        ensure_workers();
        return arena_->execute([&]() -> decltype(f()) {
            detail::TaskScope scope{detail::TaskScope::Caller{}};
            return f();
        });
    }

private:
    // Fails with the pool's failure when worker threads the work may need do
    // not exist yet and the system cannot give them.
    void ensure_workers() const;

    std::size_t threads_;
    std::size_t os_threads_ = 1;
    std::string failure_;
    // Shared by every pool of the same OS thread count and never destroyed:
    // arenas made and dropped per call leave oneTBB's demand for workers
    // behind, which starves later pools once the workers are capped.
    tbb::task_arena* arena_ = nullptr;
};

/// Gives the memory pool threads have freed back to the system. Each worker
/// allocates from its own malloc arena, which keeps what it frees for that
/// thread's later use; after a large parallel build that would stay with the
/// process for nothing.
void release_free_memory();

/// The process-wide pool, created on first use (sized once from the
/// environment, see `global_pool_size_from_env`).
Pool& global();

/// Whether the calling thread is running a task of some pool.
inline bool in_worker() { return detail::tls_task_depth > 0; }

/// Runs `a` and `b`, possibly in parallel, and returns when both are done.
/// `b` is offered to the pool's other workers; if none has taken it when `a`
/// finishes, the calling thread runs it. An exception from `a` wins; `b` is
/// still waited for before it propagates.
template <class A, class B>
QUORBELIN_CATCHES_FORCED_UNWIND void join(A&& a, B&& b) {
    if (detail::in_forked_child()) {
        try {
            a();
        } catch (...) {
            try {
                b();
            } catch (const abi::__forced_unwind&) {
                throw;
            } catch (...) {
            }
            throw;
        }
        b();
        return;
    }
    if (!in_worker()) {
        global().run([&] { join(a, b); });
        return;
    }
    tbb::task_group group;
    group.run([&b] {
        detail::TaskScope scope;
        b();
    });
    try {
        a();
    } catch (...) {
        try {
            group.wait();
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (...) {
        }
        throw;
    }
    group.wait();
}

/// Calls f(i) for every i in [0, n) in the current pool and waits; an index
/// is the smallest unit of work. The first exception is rethrown after the loop stops.
/// While it waits, the calling thread runs only iterations of this loop, never
/// unrelated work of the pool that could hold it up long after the loop ends.
template <class F>
void for_each_index(std::size_t n, F&& f) {
    if (detail::in_forked_child()) {
        for (std::size_t i = 0; i < n; ++i) f(i);
        return;
    }
    if (!in_worker()) {
        global().run([&] { for_each_index(n, f); });
        return;
    }
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, n, 1),
            [&f](const tbb::blocked_range<std::size_t>& r) {
                detail::TaskScope scope;
                for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
            },
            // Adaptive splitting: ranges are halved while workers are idle,
            // down to single indices, so uneven rows balance without a task
            // per index.
            tbb::auto_partitioner());
    });
}

}  // namespace quorbelin::pool
