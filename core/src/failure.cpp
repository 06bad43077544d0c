/*
 * Reports internal failures: `panic` builds a single report naming the thread and the caller's
 * source location, writes and flushes it to stderr, then throws `Panic` with the same message.
 * `panic_index` and `panic_assert_eq` only format their fixed messages and forward the caller's
 * location.
 */
#include "failure.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "messages.hpp"

namespace quorbelin {
namespace {

// "'main'" for the process's first thread, else "'<name>' (<tid>)".
std::string thread_label() {
    const long tid = ::syscall(SYS_gettid);
    // On Linux, the first thread's kernel thread id equals the process id.
    if (tid == ::getpid()) return "'main'";
    char name[64] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0')
        std::snprintf(name, sizeof name, "<unnamed>");
    return "'" + std::string(name) + "' (" + std::to_string(tid) + ")";
}

}  // namespace

void panic(std::string message, std::source_location where) {
    // One fprintf so that reports from concurrent workers do not interleave.
    std::string report = "thread " + thread_label() + " panicked at " +
                         where.file_name() + ":" + std::to_string(where.line()) + ":" +
                         std::to_string(where.column()) + ":\n" + message + "\n";
    std::fputs(report.c_str(), stderr);
    // Flushed before throwing, so the report is written whatever the unwinding does next.
    std::fflush(stderr);
    throw Panic(std::move(message));
}

void panic_index(std::size_t len, std::size_t index, std::source_location where) {
    // `where` is forwarded, so the report names the caller's check and not this line.
    panic(messages::index_out_of_bounds(len, index), where);
}

void panic_assert_eq(const std::string& what, const std::string& left, const std::string& right,
                     std::source_location where) {
    panic(messages::assert_eq_failed(what, left, right), where);
}

}  // namespace quorbelin
