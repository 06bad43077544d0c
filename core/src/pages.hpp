#pragma once
// Handing memory back to the system: pages of a large buffer a build is done
// with, and scratch buffers that must not stay with a worker thread.

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quorbelin::detail {

#if defined(__linux__)
/// Gives `advice` for the whole pages inside [begin, end).
inline void advise_whole_pages(const void* begin, const void* end, int advice) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) / page * page;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, advice);
}
#endif

/// Gives the whole pages inside [begin, end) back to the system: they read
/// as zeros if touched again, and cost no memory until then. The bytes there
/// must not be needed any more. Does nothing where this is not supported.
inline void release_pages(const void* begin, const void* end) {
#if defined(__linux__)
    advise_whole_pages(begin, end, MADV_DONTNEED);
#else
    (void)begin;
    (void)end;
#endif
}

/// Faults in the whole pages inside [begin, end) ahead of their first write,
/// so that several threads can take the faults of one large buffer at once.
/// Where the system cannot, the first writes take them as usual.
inline void populate_pages(const void* begin, const void* end) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    advise_whole_pages(begin, end, MADV_POPULATE_WRITE);
#else
    (void)begin;
    (void)end;
#endif
}

/// Asks for the whole pages inside [begin, end) to be backed by huge pages
/// where the system allows it (transparent huge pages in "madvise" mode do so
/// only when asked). Large buffers then take one page fault per 2 MiB instead
/// of one per 4 KiB, and their random reads miss the TLB less. Buffers below
/// HUGE_PAGES_FROM_BYTES are left alone. A hint: nothing else changes.
inline constexpr std::size_t HUGE_PAGES_FROM_BYTES = std::size_t{4} << 20;

inline void advise_huge_pages(const void* begin, const void* end) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (static_cast<const char*>(end) - static_cast<const char*>(begin) >=
        static_cast<std::ptrdiff_t>(HUGE_PAGES_FROM_BYTES))
        advise_whole_pages(begin, end, MADV_HUGEPAGE);
#else
    (void)begin;
    (void)end;
#endif
}

/// `count` zeroed values of a trivial type. A large buffer comes straight from
/// the system and goes straight back: scratch space of one parallel step
/// would otherwise stay in the malloc arena of the worker that freed it.
template <class T>
class PageBuffer {
    static_assert(std::is_trivial_v<T>);

public:
    explicit PageBuffer(std::size_t count) : count_(count) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
#if defined(__linux__)
        if (count * sizeof(T) >= DIRECT_BYTES) {
            void* p = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            data_ = static_cast<T*>(p);
            mapped_ = true;
            return;
        }
#endif
        data_ = new T[count]();
    }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer() {
#if defined(__linux__)
        if (mapped_) {
            munmap(data_, count_ * sizeof(T));
            return;
        }
#endif
        delete[] data_;
    }

    T* get() const { return data_; }
    T& operator[](std::size_t i) const { return data_[i]; }

private:
    /// Smaller buffers come from malloc: a mapping costs system calls and
    /// fresh pages every time, which only pays for a large buffer.
    static constexpr std::size_t DIRECT_BYTES = std::size_t{1} << 17;

    T* data_ = nullptr;
    std::size_t count_;
    bool mapped_ = false;
};

}  // namespace quorbelin::detail
