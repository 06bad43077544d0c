/*
 * Tests the thread pool and how its size is chosen. The sizing tests cover the
 * environment-variable rule and the parsing of /proc/self/cgroup, mountinfo and cgroup CPU quota
 * files into a thread count, through an injected file reader so no real cgroup files are read. The
 * pool tests check several things: logical workers on a bounded set of OS threads, thread reuse
 * across many pools, pool work inside a forked child, worker marking, panics and exceptions
 * reaching the caller through run and join, and for_each_index visiting each index once. Each test
 * stands alone and builds its own pools apart from the process-wide one.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "failure.hpp"
#include "pool.hpp"

namespace quorbelin::pool {
namespace {

// The table pins down the rule. A first variable that parses as a plain decimal wins, and "0"
// there selects the CPU count instead of falling through. Blanks, signs, junk and values past 64
// bits fall through to the second variable, where 0 or junk again gives the CPU count. Any result
// is capped at 65535.
TEST(PoolSizeFromEnv, Rule) {
    struct Case {
        const char* num_threads;
        const char* rs_num_cpus;
        std::size_t want;
    };
    // No other wanted value in the table is 6, so a result of 6 can only come from the CPU-count
    // branch.
    const std::size_t available = 6;
    const Case cases[] = {
        {nullptr, nullptr, 6},
        {"4", nullptr, 4},
        {"4", "9", 4},           // the first variable wins
        {"0", "9", 6},           // 0 selects the CPU count, not the second variable
        {"abc", "9", 9},         // not a number: fall through
        {"", "9", 9},
        {" 4", "9", 9},          // no blanks
        {"-1", "9", 9},
        {"99999999999999999999999", "9", 9},  // beyond 64 bits
        {nullptr, "3", 3},
        {nullptr, "0", 6},
        {nullptr, "x", 6},
        {"70000", nullptr, 65535},  // capped
        {nullptr, "65536", 65535},
        {"65535", nullptr, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.num_threads ? c.num_threads : "<unset>") + " / " +
                     (c.rs_num_cpus ? c.rs_num_cpus : "<unset>"));
        EXPECT_EQ(global_pool_size_from_env(c.num_threads, c.rs_num_cpus, available), c.want);
    }
}

TEST(Cgroup, ParseProcCgroup) {
    // In mixed input the v2 path comes from the "0::" line and the v1 path from a line whose
    // controller list holds "cpu". A joined list such as "cpu,cpuacct" counts, "cpuset" does not,
    // and a missing line leaves its optional empty.
    const auto hybrid = cgroup::parse_proc_cgroup(
        "9:name=systemd:/\n4:memory:/a/b\n2:cpuacct:/\n1:cpu:/x/y\n0::/\n");
    EXPECT_EQ(hybrid.v2_path, "/");
    EXPECT_EQ(hybrid.v1_cpu_path, "/x/y");
    const auto joined = cgroup::parse_proc_cgroup("3:cpu,cpuacct:/docker/abc\n");
    EXPECT_EQ(joined.v1_cpu_path, "/docker/abc");
    EXPECT_FALSE(joined.v2_path);
    const auto unified = cgroup::parse_proc_cgroup("0::/user.slice/session-1.scope\n");
    EXPECT_EQ(unified.v2_path, "/user.slice/session-1.scope");
    EXPECT_FALSE(unified.v1_cpu_path);
    EXPECT_FALSE(cgroup::parse_proc_cgroup("5:cpuset:/\n").v1_cpu_path);  // cpuset is not cpu
}

TEST(Cgroup, ParseMountinfo) {
    // Each line gives the root inside the filesystem (fourth field), the mount point (fifth) and,
    // after " - ", the filesystem type. The earlier cpu mount is picked over the cpuset one, and
    // the octal escape \040 decodes to a space in the mount point.
    const auto m = cgroup::parse_mountinfo(
        "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu\n"
        "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
        "42 32 0:39 /ns /sys/fs/cgroup/uni\\040fied rw,relatime - cgroup2 cgroup2 rw\n");
    ASSERT_TRUE(m.v1_cpu);
    EXPECT_EQ(m.v1_cpu->mount_point, "/sys/fs/cgroup/cpu");
    EXPECT_EQ(m.v1_cpu->root, "/");
    ASSERT_TRUE(m.v2);
    EXPECT_EQ(m.v2->mount_point, "/sys/fs/cgroup/uni fied");
    EXPECT_EQ(m.v2->root, "/ns");
}

TEST(Cgroup, ParseQuotas) {
    struct Case {
        const char* text;
        std::optional<std::size_t> want;
    };
    // Quota over period is rounded up with a floor of one: 150000/100000 gives 2 and 1000/100000
    // gives 1. "max", empty or unparsable text means no limit.
    const Case cpu_max[] = {
        {"max 100000\n", std::nullopt}, {"200000 100000\n", 2}, {"150000 100000", 2},
        {"50000 100000", 1},            {"1000 100000", 1},     {"", std::nullopt},
        {"garbage 100000", std::nullopt},
    };
    for (const Case& c : cpu_max) EXPECT_EQ(cgroup::parse_cpu_max(c.text), c.want) << c.text;
    // For v1, a quota of -1 means no limit, 250000/100000 rounds up to 3, and a zero period yields
    // no limit instead of dividing by zero.
    EXPECT_EQ(cgroup::parse_cfs_quota("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(cgroup::parse_cfs_quota("250000\n", "100000\n"), 3u);
    EXPECT_EQ(cgroup::parse_cfs_quota("100000", "100000"), 1u);
    EXPECT_EQ(cgroup::parse_cfs_quota("100000", "0"), std::nullopt);
}

// cpu_quota_limit over a fake file system.
struct FakeFs {
    // Maps a path to its contents; a path not in the map reads as nullopt, just as an unreadable
    // file would.
    std::map<std::string, std::string> files;
    cgroup::FileReader reader() const {
        // The reader captures this, so the FakeFs must outlive every call to the returned
        // function.
        return [this](const std::string& path) -> std::optional<std::string> {
            const auto it = files.find(path);
            if (it == files.end()) return std::nullopt;
            return it->second;
        };
    }
};

TEST(Cgroup, QuotaLimitFromFiles) {
    struct Case {
        const char* name;
        FakeFs fs;
        std::optional<std::size_t> want;
    };
    const std::string v2_mount = "1 0 0:1 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    // Each case runs the full lookup: the cgroup path from /proc/self/cgroup, then the mount point
    // from mountinfo, then the quota file under it. In the stripped-root case the path /docker/abc
    // loses the mount root /docker, giving the directory .../cpu,cpuacct/abc and 100000/50000 = 2.
    // In the hybrid case the unified tree has no cpu.max, so v1 decides: 450000/100000 rounds up
    // to 5.
    const Case cases[] = {
        {"v2 with a quota",
         {{{"/proc/self/cgroup", "0::/app\n"},
           {"/proc/self/mountinfo", v2_mount},
           {"/sys/fs/cgroup/app/cpu.max", "300000 100000\n"}}},
         3},
        {"v2 without a limit", {{{"/proc/self/cgroup", "0::/\n"}, {"/proc/self/mountinfo", v2_mount}, {"/sys/fs/cgroup/cpu.max", "max 100000\n"}}}, std::nullopt},
        {"v2 default mount point when mountinfo is unreadable",
         {{{"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}}},
         1},
        {"hybrid: no cpu.max in the unified tree, quota in v1",
         {{{"/proc/self/cgroup", "1:cpu:/\n0::/\n"},
           {"/proc/self/mountinfo",
            "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
            "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
           {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "450000\n"},
           {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}}},
         5},
        {"v1 mount root is stripped from the cgroup path",
         {{{"/proc/self/cgroup", "3:cpu,cpuacct:/docker/abc\n"},
           {"/proc/self/mountinfo", "33 32 0:30 /docker /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"},
           {"/sys/fs/cgroup/cpu,cpuacct/abc/cpu.cfs_quota_us", "100000\n"},
           {"/sys/fs/cgroup/cpu,cpuacct/abc/cpu.cfs_period_us", "50000\n"}}},
         2},
        {"v1 without a quota", {{{"/proc/self/cgroup", "1:cpu:/\n"}, {"/proc/self/mountinfo", "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"}, {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"}, {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}}}, std::nullopt},
        {"no cgroup file", {}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(cgroup::cpu_quota_limit(c.fs.reader()), c.want) << c.name;
}

TEST(Pool, AvailableCpusIsAtLeastOne) {
    EXPECT_GE(available_cpus(), 1u);
    // A requested size of 0 means one logical worker per available CPU.
    EXPECT_EQ(Pool(0).threads(), available_cpus());
    EXPECT_EQ(Pool(3).threads(), 3u);
}

// Counts the process's OS threads as the entries of /proc/self/task, a Linux-only source.
std::size_t os_thread_count() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// A pool of more logical workers than CPUs, even the largest, runs every
// index once on no more OS threads than the process-wide cap.
TEST(Pool, LogicalWorkersRunOnBoundedThreads) {
    // Both sizes exceed the CPU count. threads() must report the logical size asked for, while
    // os_threads() stays within the process-wide cap.
    for (const std::size_t n : {std::size_t{std::thread::hardware_concurrency()} + 4, MAX_THREADS}) {
        SCOPED_TRACE(n);
        Pool pool(n);
        EXPECT_EQ(pool.threads(), n);
        EXPECT_LE(pool.os_threads(), detail::ensure_thread_limit());
        // An atomic counter per index shows each of the 20000 indices ran exactly once. The set of
        // thread ids shows that no more distinct OS threads did the work than the pool reports.
        std::vector<std::atomic<int>> hits(20000);
        std::mutex mutex;
        std::set<std::thread::id> ids;
        pool.run([&] {
            for_each_index(hits.size(), [&](std::size_t i) {
                hits[i].fetch_add(1);
                std::lock_guard<std::mutex> lock(mutex);
                ids.insert(std::this_thread::get_id());
            });
        });
        for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
        EXPECT_LE(ids.size(), pool.os_threads());
    }
}

// Pools made and dropped one after another reuse the same threads.
TEST(Pool, ManyPoolsDoNotPileUpThreads) {
    const std::size_t before = os_thread_count();
    std::atomic<std::size_t> sum{0};
    for (int round = 0; round < 2000; ++round) {
        Pool pool(64);
        pool.run([&] { for_each_index(256, [&](std::size_t i) { sum.fetch_add(i); }); });
    }
    // Each round adds 0 + 1 + ... + 255 = 32640, so 2000 rounds give 65,280,000. A lost or
    // repeated index changes the total.
    EXPECT_EQ(sum.load(), 2000u * (255u * 256u / 2));
    // At most the largest pool in use plus the cap of the worker threads.
    EXPECT_LE(os_thread_count(), before + 64 + detail::ensure_thread_limit());
}

// fork() while another thread keeps the pools busy: the child runs its pools'
// work on its one thread and never waits for threads it does not have.
TEST(Pool, ForkedChildRunsPoolWorkOnTheCallingThread) {
    std::atomic<bool> stop{false};
    // Keeps the process-wide pool busy, so each fork happens while its workers are mid-task. The
    // child inherits only the forking thread.
    std::thread busy([&] {
        while (!stop) for_each_index(4096, [](std::size_t) {});
    });
    for (int round = 0; round < 10; ++round) {
        const pid_t pid = ::fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            ::alarm(30);  // a hang ends the child with SIGALRM
            const std::thread::id self = std::this_thread::get_id();
            std::vector<int> hits(1000, 0);
            bool elsewhere = false;
            // Every visit must run on the child's single thread. Each index is visited once by the
            // Pool(4) run and once by the process-wide for_each_index, so every count must end at
            // 2.
            const auto visit = [&](std::size_t i) {
                ++hits[i];
                elsewhere |= std::this_thread::get_id() != self;
            };
            Pool(4).run([&] { for_each_index(hits.size(), visit); });
            for_each_index(hits.size(), visit);
            int a = 0, b = 0;
            join([&] { a = 1; }, [&] { b = 2; });
            // _exit ends the child without running atexit handlers or static destructors. Its exit
            // code alone reports the result.
            const bool ok = !elsewhere && a + b == 3 &&
                            std::all_of(hits.begin(), hits.end(), [](int h) { return h == 2; });
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by SIGALRM or another signal fails WIFEXITED, so a hang counts as a
        // failure.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ", status " << status;
    }
    stop = true;
    busy.join();
}

TEST(Pool, RunReturnsAndMarksWorkers) {
    EXPECT_FALSE(in_worker());
    Pool pool(2);
    // run hands back the closure's return value. Getting 42 shows the closure ran on a thread
    // marked as a worker, and the next line shows the caller's thread is not marked.
    EXPECT_EQ(pool.run([] { return in_worker() ? 42 : 0; }), 42);
    EXPECT_FALSE(in_worker());
}

template <class F>
std::string panic_message_of(F&& f) {
    // Stderr is captured so panic output does not reach the test log, and the capture is ended on
    // both paths. Only Panic is caught; any other exception passes through.
    testing::internal::CaptureStderr();
    try {
        f();
    } catch (const Panic& p) {
        testing::internal::GetCapturedStderr();
        return p.message();
    }
    testing::internal::GetCapturedStderr();
    return "<no panic>";
}

TEST(Pool, PanicOnAWorkerReachesTheCallerIntact) {
    Pool pool(4);
    const std::string msg = panic_message_of([&] {
        pool.run([] {
            for_each_index(64, [](std::size_t i) {
                // The message is checked word for word after it crosses from a worker thread to
                // the caller.
                if (i == 37) panic("index out of bounds: the len is 37 but the index is 37");
            });
        });
    });
    EXPECT_EQ(msg, "index out of bounds: the len is 37 but the index is 37");
}

TEST(Pool, JoinRunsBothAndPropagates) {
    Pool pool(4);
    int a = 0;
    int b = 0;
    pool.run([&] { join([&] { a = 1; }, [&] { b = 2; }); });
    EXPECT_EQ(a + b, 3);

    // From outside any pool, both halves run inside the process-wide pool.
    bool a_in = false;
    bool b_in = false;
    join([&] { a_in = in_worker(); }, [&] { b_in = in_worker(); });
    EXPECT_TRUE(a_in && b_in);

    // A panic in only the second half of join still reaches the caller of run.
    EXPECT_EQ(panic_message_of([&] { pool.run([] { join([] {}, [] { panic("second"); }); }); }), "second");
    // The first half's failure wins; the second half has still finished.
    std::atomic<bool> second_done{false};
    // Both halves run even when the first fails. Its panic is the one reported, and second_done
    // shows the second half finished.
    EXPECT_EQ(panic_message_of([&] {
                  pool.run([&] { join([] { panic("first"); }, [&] { second_done = true; }); });
              }),
              "first");
    EXPECT_TRUE(second_done);
    // Other exception types keep their type too.
    EXPECT_THROW(pool.run([] { join([] {}, [] { throw std::out_of_range("x"); }); }), std::out_of_range);
}

TEST(Pool, ForEachIndexVisitsEveryIndexOnce) {
    std::vector<std::atomic<int>> hits(1000);
    // One pass runs on the process-wide pool and one on a three-thread pool, so each index must
    // end at exactly 2.
    for_each_index(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });  // global pool
    Pool(3).run([&] { for_each_index(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); }); });
    for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].load(), 2) << i;
}

}  // namespace
}  // namespace quorbelin::pool
