#pragma once
// Internal failures: broken invariants stop the current call with a fixed
// message. The report goes to standard error on the thread where the check
// failed; the exception then unwinds (across pool workers too) to the Python
// boundary, which raises it as PanicException carrying the same message.

#include <cstddef>
#include <exception>
#include <source_location>
#include <string>

/// For functions that catch abi::__forced_unwind only to rethrow it. That
/// unwind (pthread_exit, as CPython ends a thread at interpreter exit) has no
/// exception object, so UBSan's null check would flag the handler's reference.
/// Not inlined: inlined into a checked caller, the handler would be checked.
#define QUORBELIN_CATCHES_FORCED_UNWIND [[gnu::no_sanitize("null"), gnu::noinline]]

namespace quorbelin {

/// The one exception type for internal failures; `what()` is the exact message.
class Panic : public std::exception {
public:
    explicit Panic(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

/// Writes the report (thread, source location, message) to stderr and throws Panic.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

/// "index out of bounds: the len is {len} but the index is {index}"
[[noreturn]] void panic_index(std::size_t len, std::size_t index,
                              std::source_location where = std::source_location::current());

/// "assertion `left == right` failed: {what}\n  left: {left}\n right: {right}"
[[noreturn]] void panic_assert_eq(const std::string& what, const std::string& left,
                                  const std::string& right,
                                  std::source_location where = std::source_location::current());

/// Bounds-checked element access with the canonical out-of-bounds message.
template <class Vec>
inline auto& at_checked(Vec& v, std::size_t i,
                        std::source_location where = std::source_location::current()) {
    if (i >= v.size()) panic_index(v.size(), i, where);
    return v[i];
}

}  // namespace quorbelin
