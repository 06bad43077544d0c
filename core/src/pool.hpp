#pragma once
// Worker pools on oneTBB.
//
// A `Pool` has a fixed thread count (at most 65535, not limited by the CPU
// count). One process-wide pool, `global()`, is created on first use and
// sized from RAYON_NUM_THREADS / RAYON_RS_NUM_CPUS or the available CPUs; it
// lives until the process ends. Pools made for one call are released when
// they go out of scope, without waiting for their threads to exit.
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

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

struct TaskScope {
    TaskScope() { ++tls_task_depth; }
    ~TaskScope() { --tls_task_depth; }
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;
};

/// Raises oneTBB's process-wide thread limit to MAX_THREADS, once, before the
/// first arena exists; without it no pool could exceed the CPU count.
void ensure_thread_limit();

}  // namespace detail

/// A worker pool with a fixed thread count.
class Pool {
public:
    /// A pool of min(threads, MAX_THREADS) threads (the calling thread of
    /// `run` counts as one of them); 0 means `available_cpus()`. Failure to
    /// create it is the internal failure "<failure>: <description>"; the
    /// callers name their pool ("rayon pool" for a tree build's own pool).
    explicit Pool(std::size_t threads, std::string_view failure = "rayon pool");
    /// Releases the pool; does not wait for its threads to exit.
    ~Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    std::size_t threads() const { return threads_; }

    /// Runs `f` inside this pool and waits; returns its result or rethrows its
    /// exception. `join` and `for_each_index` inside `f` use this pool.
    template <class F>
    auto run(F&& f) -> decltype(f()) {
        return arena_.execute([&]() -> decltype(f()) {
            detail::TaskScope scope;
            return f();
        });
    }

private:
    std::size_t threads_;
    tbb::task_arena arena_;
};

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
void join(A&& a, B&& b) {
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
