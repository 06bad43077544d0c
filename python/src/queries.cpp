/*
 * Out-of-line argument checks for the query drivers; each either returns with no effect or raises.
 */
#include "queries.hpp"

#include <cstdint>
#include <string>

namespace quorbelin::py {

void check_workers(std::int64_t workers) {
    if (workers == 0 || workers < -1)
        raise(PyExc_ValueError,
              "workers must be -1 or >= 1 (got " + std::to_string(workers) + ")");
}

void check_row_length(const char* what, std::uint64_t cols, std::size_t dim) {
    if (cols != dim)
        raise(PyExc_ValueError, std::string(what) + " has dim " + std::to_string(cols) +
                                    ", tree has dim " + std::to_string(dim));
}

void check_slot_bytes(std::uint64_t m, std::uint64_t k, std::size_t element_size) {
    std::uint64_t slots = 0, bytes = 0;
    // Overflow in either product, or a byte total past PTRDIFF_MAX, is reported before the m * k
    // result slots are allocated, so the later size arithmetic cannot wrap.
    if (__builtin_mul_overflow(m, k, &slots) || __builtin_mul_overflow(slots, element_size, &bytes) ||
        bytes > static_cast<std::uint64_t>(PTRDIFF_MAX))
        panic("capacity overflow");
}

}  // namespace quorbelin::py
