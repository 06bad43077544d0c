#pragma once
// The per-instance borrow counter. Python methods run with the interpreter
// lock released while they search, so two threads can be inside one object at
// once; the counter lets readers overlap and makes a writer fail at once
// instead of waiting (waiting could deadlock against a reader that needs the
// lock back). No Python header here, so the C++ tests can drive it directly.

#include <atomic>
#include <cstdint>
#include <exception>

namespace quorbelin::py {

/// A refused borrow; the boundary raises it as RuntimeError with `what()`.
class BorrowError : public std::exception {
public:
    explicit BorrowError(const char* message) noexcept : message_(message) {}
    const char* what() const noexcept override { return message_; }

private:
    const char* message_;
};

/// n > 0: n shared holders; -1: one exclusive holder; 0: free.
class BorrowFlag {
public:
    static constexpr std::int64_t EXCLUSIVE = -1;

    /// Throws BorrowError "Already mutably borrowed" while an exclusive holder exists.
    void acquire_shared() {
        std::int64_t seen = count_.load(std::memory_order_relaxed);
        for (;;) {
            if (seen == EXCLUSIVE) throw BorrowError("Already mutably borrowed");
            // On a lost race `seen` is refreshed with the value that beat us.
            if (count_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return;
        }
    }
    void release_shared() noexcept { count_.fetch_sub(1, std::memory_order_release); }

    /// Throws BorrowError "Already borrowed" unless the counter is free.
    void acquire_exclusive() {
        std::int64_t expected = 0;
        if (!count_.compare_exchange_strong(expected, EXCLUSIVE, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            throw BorrowError("Already borrowed");
    }
    void release_exclusive() noexcept { count_.store(0, std::memory_order_release); }

    std::int64_t value() const noexcept { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> count_{0};
};

/// Holds the counter shared for its lifetime; released on every way out.
class BorrowShared {
public:
    explicit BorrowShared(BorrowFlag& flag) : flag_(flag) { flag_.acquire_shared(); }
    ~BorrowShared() { flag_.release_shared(); }
    BorrowShared(const BorrowShared&) = delete;
    BorrowShared& operator=(const BorrowShared&) = delete;

private:
    BorrowFlag& flag_;
};

/// Holds the counter exclusively for its lifetime; released on every way out.
class BorrowExclusive {
public:
    explicit BorrowExclusive(BorrowFlag& flag) : flag_(flag) { flag_.acquire_exclusive(); }
    ~BorrowExclusive() { flag_.release_exclusive(); }
    BorrowExclusive(const BorrowExclusive&) = delete;
    BorrowExclusive& operator=(const BorrowExclusive&) = delete;

private:
    BorrowFlag& flag_;
};

}  // namespace quorbelin::py
