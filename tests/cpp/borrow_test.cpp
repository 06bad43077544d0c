/*
 * Tests BorrowFlag and its guards. The counter counts shared holders and is set to EXCLUSIVE while
 * a writer holds it. A refused acquisition throws BorrowError with a fixed message and leaves the
 * counter as it was. The guards release the flag when a call throws, and concurrent shared holders
 * are all counted.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "borrow.hpp"

namespace quorbelin::py {
namespace {

// Returns the BorrowError text, or "acquired" when the acquisition succeeded.
std::string refusal(void (*acquire)(BorrowFlag&), BorrowFlag& flag) {
    try {
        acquire(flag);
    } catch (const BorrowError& e) {
        return e.what();
    }
    // A successful acquisition is not released here, so callers use this last.
    return "acquired";
}

// Adapters that give `refusal` plain function pointers.
void shared(BorrowFlag& f) { f.acquire_shared(); }
void exclusive(BorrowFlag& f) { f.acquire_exclusive(); }

TEST(Borrow, ExclusiveRefusedWhileSharedAndSharedRefusedWhileExclusive) {
    BorrowFlag flag;
    {
        BorrowShared reader(flag);
        EXPECT_EQ(flag.value(), 1);
        EXPECT_EQ(refusal(exclusive, flag), "Already borrowed");
        EXPECT_EQ(flag.value(), 1) << "a refused borrow must not change the counter";
    }
    EXPECT_EQ(flag.value(), 0);
    {
        BorrowExclusive writer(flag);
        EXPECT_EQ(flag.value(), BorrowFlag::EXCLUSIVE);
        EXPECT_EQ(refusal(shared, flag), "Already mutably borrowed");
        // A second writer gets the same message as a writer refused by readers.
        EXPECT_EQ(refusal(exclusive, flag), "Already borrowed");
        EXPECT_EQ(flag.value(), BorrowFlag::EXCLUSIVE);
    }
    EXPECT_EQ(flag.value(), 0);
    EXPECT_EQ(refusal(exclusive, flag), "acquired");
}

TEST(Borrow, GuardsReleaseWhenTheCallFails) {
    BorrowFlag flag;
    EXPECT_THROW(
        {
            BorrowShared reader(flag);
            throw std::runtime_error("failed inside the call");
        },
        std::runtime_error);
    EXPECT_EQ(flag.value(), 0);
    EXPECT_THROW(
        {
            BorrowExclusive writer(flag);
            throw std::runtime_error("failed inside the call");
        },
        std::runtime_error);
    EXPECT_EQ(flag.value(), 0);
}

TEST(Borrow, ConcurrentSharedHoldersAllCountAndExcludeWriters) {
    constexpr int threads = 8;
    constexpr int rounds = 2000;
    BorrowFlag flag;
    // Phase 1: every thread holds the counter at once.
    std::barrier all_holding(threads + 1);
    std::barrier may_release(threads + 1);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            {
                BorrowShared reader(flag);
                all_holding.arrive_and_wait();
                may_release.arrive_and_wait();
            }
            // Phase 2: contended acquire/release; lost compare-and-swap races
            // must retry, never drop or double an increment.
            for (int i = 0; i < rounds; ++i) BorrowShared reader(flag);
        });
    }
    all_holding.arrive_and_wait();
    // All 8 readers are inside their guards at this point, so the count must be exactly 8.
    EXPECT_EQ(flag.value(), threads);
    EXPECT_EQ(refusal(exclusive, flag), "Already borrowed");
    may_release.arrive_and_wait();
    for (auto& w : workers) w.join();
    // After 8 × 2000 contended acquire/release pairs, any lost or doubled update would leave this
    // count away from 0.
    EXPECT_EQ(flag.value(), 0);
    EXPECT_EQ(refusal(exclusive, flag), "acquired");
}

}  // namespace
}  // namespace quorbelin::py
