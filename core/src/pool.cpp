#include "pool.hpp"

#include <oneapi/tbb/global_control.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <system_error>
#include <vector>

#include "failure.hpp"

namespace quorbelin::pool {

namespace detail {

namespace {

void mark_forked_child() noexcept { forked_child.store(true, std::memory_order_relaxed); }

// Registered when the library is loaded, so that every child made by fork()
// knows it, whether or not a pool existed before.
[[maybe_unused]] const int at_fork_registered = ::pthread_atfork(nullptr, nullptr, mark_forked_child);

std::string os_error(int code) {
    return std::error_code(code, std::generic_category()).message() + " (os error " +
           std::to_string(code) + ")";
}

}  // namespace

void note_worker_thread() noexcept {
    thread_local bool counted = false;
    if (!counted) {
        counted = true;
        workers_seen.fetch_add(1, std::memory_order_relaxed);
    }
}

std::size_t ensure_thread_limit() {
    // oneTBB keeps every worker thread it starts until the process ends, and
    // starts more whenever the arenas alive at once ask for more, so only a
    // process-wide cap bounds them. Never destroyed, as daemon threads may
    // still be inside a pool while the process exits; built in static storage
    // so that it is not reported as a leak either.
    static const std::size_t limit =
        std::max<std::size_t>(1, std::min(available_cpus(), MAX_THREADS));
    alignas(tbb::global_control) static unsigned char storage[sizeof(tbb::global_control)];
    [[maybe_unused]] static const auto* const cap =
        new (storage) tbb::global_control(tbb::global_control::max_allowed_parallelism, limit);
    return limit;
}

std::optional<std::string> probe_threads(std::size_t count) {
    pthread_attr_t attr;
    if (const int rc = ::pthread_attr_init(&attr); rc != 0) return os_error(rc);
    const std::size_t stack =
        tbb::global_control::active_value(tbb::global_control::thread_stack_size);
    if (stack > 0) ::pthread_attr_setstacksize(&attr, stack);
    // The threads wait at the gate until all exist, so that they count together.
    static std::mutex probe_mutex;  // one probe at a time
    std::lock_guard<std::mutex> one(probe_mutex);
    static std::mutex gate;
    std::vector<pthread_t> started;
    std::optional<std::string> failure;
    {
        std::lock_guard<std::mutex> closed(gate);
        for (std::size_t i = 0; i < count; ++i) {
            pthread_t t;
            const int rc = ::pthread_create(
                &t, &attr,
                [](void*) -> void* {
                    std::lock_guard<std::mutex> pass(gate);
                    return nullptr;
                },
                nullptr);
            if (rc != 0) {
                failure = os_error(rc);
                break;
            }
            started.push_back(t);
        }
    }
    for (pthread_t t : started) ::pthread_join(t, nullptr);
    ::pthread_attr_destroy(&attr);
    return failure;
}

}  // namespace detail

namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

std::size_t affinity_or_online_cpus() {
    // The mask can be wider than cpu_set_t on very large machines.
    for (std::size_t ncpus = 1024; ncpus <= (std::size_t{1} << 20); ncpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(ncpus);
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(ncpus);
        CPU_ZERO_S(bytes, set);
        const int rc = sched_getaffinity(0, bytes, set);
        const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        const int err = errno;
        CPU_FREE(set);
        if (rc == 0 && count > 0) return static_cast<std::size_t>(count);
        if (rc != 0 && err == EINVAL) continue;
        break;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 0;
}

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (true) {
        const std::size_t next = s.find(sep, at);
        parts.push_back(s.substr(at, next == std::string_view::npos ? next : next - at));
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    return parts;
}

std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    for (std::string_view line : split(s, '\n'))
        if (!line.empty()) out.push_back(line);
    return out;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_octal(std::string_view s) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 4 <= s.size() &&
            octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 +
                                            (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool has_item(std::string_view list, std::string_view item) {
    for (std::string_view part : split(list, ','))
        if (part == item) return true;
    return false;
}

std::optional<long long> parse_signed(std::string_view text) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    const auto magnitude = parse_unsigned(text);
    if (!magnitude || *magnitude > static_cast<std::size_t>(1) << 62) return std::nullopt;
    const auto v = static_cast<long long>(*magnitude);
    return negative ? -v : v;
}

std::optional<std::size_t> quota_cpus(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    const auto q = static_cast<std::size_t>(quota);
    const auto p = static_cast<std::size_t>(period);
    return std::max<std::size_t>(1, q / p + (q % p != 0));
}

// The directory of cgroup `path` under `mount`.
std::string cgroup_dir(const cgroup::Mount& mount, const std::string& path) {
    std::string_view rel = path;
    if (mount.root != "/" && rel.substr(0, mount.root.size()) == mount.root)
        rel.remove_prefix(mount.root.size());
    std::string dir = mount.mount_point;
    if (!rel.empty() && rel != "/") {
        if (rel.front() != '/') dir.push_back('/');
        dir.append(rel);
    }
    return dir;
}

}  // namespace

std::optional<std::size_t> parse_unsigned(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::size_t digit = static_cast<std::size_t>(c - '0');
        if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::size_t global_pool_size_from_env(const char* rayon_num_threads,
                                      const char* rayon_rs_num_cpus, std::size_t available) {
    std::size_t size = available;
    const auto primary = rayon_num_threads ? parse_unsigned(rayon_num_threads) : std::nullopt;
    if (primary) {
        if (*primary > 0) size = *primary;
    } else if (const auto legacy = rayon_rs_num_cpus ? parse_unsigned(rayon_rs_num_cpus)
                                                     : std::nullopt;
               legacy && *legacy > 0) {
        size = *legacy;
    }
    return std::min(size, MAX_THREADS);
}

namespace cgroup {

ProcCgroup parse_proc_cgroup(std::string_view contents) {
    ProcCgroup out;
    for (std::string_view line : lines(contents)) {
        // hierarchy-id:controllers:path (the path itself may contain ':')
        const std::size_t a = line.find(':');
        if (a == std::string_view::npos) continue;
        const std::size_t b = line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, a);
        const std::string_view controllers = line.substr(a + 1, b - a - 1);
        const std::string path(line.substr(b + 1));
        if (id == "0" && controllers.empty()) {
            if (!out.v2_path) out.v2_path = path;
        } else if (has_item(controllers, "cpu")) {
            if (!out.v1_cpu_path) out.v1_cpu_path = path;
        }
    }
    return out;
}

Mounts parse_mountinfo(std::string_view contents) {
    Mounts out;
    for (std::string_view line : lines(contents)) {
        const std::vector<std::string_view> f = split(line, ' ');
        // id parent major:minor root mount-point options [optional...] - fstype source super
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (f.size() < 6 || dash + 2 >= f.size()) continue;
        const std::string_view fstype = f[dash + 1];
        const std::string_view super = dash + 3 < f.size() ? f[dash + 3] : std::string_view{};
        Mount mount{unescape_octal(f[3]), unescape_octal(f[4])};
        if (fstype == "cgroup2") {
            if (!out.v2) out.v2 = std::move(mount);
        } else if (fstype == "cgroup" && has_item(super, "cpu")) {
            if (!out.v1_cpu) out.v1_cpu = std::move(mount);
        }
    }
    return out;
}

std::optional<std::size_t> parse_cpu_max(std::string_view contents) {
    const std::vector<std::string_view> f = split(trim(contents), ' ');
    if (f.empty() || f[0] == "max") return std::nullopt;
    const auto quota = parse_signed(f[0]);
    const auto period = f.size() >= 2 ? parse_signed(f[1]) : std::optional<long long>(100000);
    if (!quota || !period) return std::nullopt;
    return quota_cpus(*quota, *period);
}

std::optional<std::size_t> parse_cfs_quota(std::string_view quota, std::string_view period) {
    const auto q = parse_signed(quota);
    const auto p = parse_signed(period);
    if (!q || !p) return std::nullopt;
    return quota_cpus(*q, *p);
}

std::optional<std::size_t> cpu_quota_limit(const FileReader& read) {
    const auto self = read("/proc/self/cgroup");
    if (!self) return std::nullopt;
    const ProcCgroup groups = parse_proc_cgroup(*self);
    const auto mountinfo = read("/proc/self/mountinfo");
    const Mounts mounts = mountinfo ? parse_mountinfo(*mountinfo) : Mounts{};

    if (groups.v2_path) {
        const Mount m = mounts.v2.value_or(Mount{"/", "/sys/fs/cgroup"});
        if (const auto max = read(cgroup_dir(m, *groups.v2_path) + "/cpu.max"))
            return parse_cpu_max(*max);
    }
    if (groups.v1_cpu_path) {
        const Mount m = mounts.v1_cpu.value_or(Mount{"/", "/sys/fs/cgroup/cpu"});
        const std::string dir = cgroup_dir(m, *groups.v1_cpu_path);
        const auto quota = read(dir + "/cpu.cfs_quota_us");
        const auto period = read(dir + "/cpu.cfs_period_us");
        if (quota && period) return parse_cfs_quota(*quota, *period);
    }
    return std::nullopt;
}

}  // namespace cgroup

std::size_t available_cpus() {
    std::size_t cpus = affinity_or_online_cpus();
    if (cpus == 0) return 1;
    if (const auto quota = cgroup::cpu_quota_limit(read_file)) cpus = std::min(cpus, *quota);
    return cpus;
}

Pool::Pool(std::size_t threads, std::string_view failure)
    : threads_(std::min(threads == 0 ? available_cpus() : threads, MAX_THREADS)),
      failure_(failure) {
    // In a forked child the arena is never made: oneTBB's state there may
    // belong to threads that no longer exist.
    if (detail::in_forked_child()) return;
    const std::size_t limit = detail::ensure_thread_limit();
    os_threads_ = std::min(threads_, limit);
    static std::mutex arenas_mutex;
    static std::vector<tbb::task_arena*>* const arenas = new std::vector<tbb::task_arena*>();
    std::lock_guard<std::mutex> lock(arenas_mutex);
    if (arenas->size() < limit) arenas->resize(limit, nullptr);
    tbb::task_arena*& shared = (*arenas)[os_threads_ - 1];
    if (shared == nullptr) {
        auto arena = std::make_unique<tbb::task_arena>(static_cast<int>(os_threads_));
        try {
            arena->initialize();
        } catch (const std::exception& e) {
            panic(failure_ + ": " + e.what());
        }
        shared = arena.release();
    }
    arena_ = shared;
}

void Pool::ensure_workers() const {
    // Worker threads, once started, are never ended, so only a shortfall
    // against the threads seen so far needs the check, and one successful
    // check of a size covers every later pool of that size: workers that
    // exist but never took a task of ours are not seen, and small calls that
    // the caller runs alone would otherwise start probe threads every time.
    static std::atomic<std::size_t> verified{0};
    const std::size_t wanted = os_threads_ - 1;
    const std::size_t seen = detail::workers_seen.load(std::memory_order_relaxed);
    if (wanted <= std::max(seen, verified.load(std::memory_order_relaxed))) return;
    if (const auto error = detail::probe_threads(wanted - seen))
        panic(failure_ + ": failed to spawn a worker thread: " + *error);
    std::size_t known = verified.load(std::memory_order_relaxed);
    while (known < wanted &&
           !verified.compare_exchange_weak(known, wanted, std::memory_order_relaxed)) {
    }
}

namespace {

Pool* make_global() {
    return new Pool(global_pool_size_from_env(std::getenv("RAYON_NUM_THREADS"),
                                              std::getenv("RAYON_RS_NUM_CPUS"), available_cpus()),
                    "The global thread pool has not been initialized.");
}

}  // namespace

Pool& global() {
    // Never destroyed: the pool lives until the process ends, and no exit
    // handler has to wait for its threads. A forked child gets its own, made
    // there: the parent's may have been half made by a thread the child lacks.
    if (detail::in_forked_child()) {
        static Pool* const child_pool = make_global();
        return *child_pool;
    }
    static Pool* const pool = make_global();
    return *pool;
}

void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace quorbelin::pool
