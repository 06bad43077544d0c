#pragma once
// Handing memory back to the system before the allocation that holds it is
// freed, where a build is done with part of a large buffer.

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quorbelin::detail {

/// Gives the whole pages inside [begin, end) back to the system: they read
/// as zeros if touched again, and cost no memory until then. The bytes there
/// must not be needed any more. Does nothing where this is not supported.
inline void release_pages(const void* begin, const void* end) {
#if defined(__linux__)
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) / page * page;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
    (void)begin;
    (void)end;
#endif
}

}  // namespace quorbelin::detail
