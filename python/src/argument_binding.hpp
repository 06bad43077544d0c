#pragma once
// Argument binding: a call's positional tuple and keyword dictionary become
// one slot per parameter, with the interpreter's own TypeError texts for
// every way a call can be malformed.

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "frame.hpp"

namespace quorbelin::py {

/// What argument binding needs to know about one method.
struct FunctionDescription {
    const char* class_name;
    const char* method_name;
    std::span<const char* const> parameters;  ///< positional-or-keyword, in order
    std::size_t required;                     ///< the leading parameters without default
    std::size_t positional_only = 0;          ///< the leading parameters not bindable by keyword
};

/// Fills `slots` (one per parameter; empty = absent) from the call's tuple and
/// keyword dictionary, or raises the binding TypeError. Slots hold strong
/// references: a keyword dictionary may be the caller's own, and a later
/// conversion may run Python code that changes it.
void bind(const FunctionDescription& description, PyObject* args, PyObject* kwargs,
          std::span<Ref> slots);

template <std::size_t N>
std::array<Ref, N> bind(const FunctionDescription& description, PyObject* args,
                        PyObject* kwargs) {
    std::array<Ref, N> slots;
    // Qualified: std::array would otherwise bring std::bind in through ADL.
    py::bind(description, args, kwargs, std::span<Ref>(slots));
    return slots;
}

/// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string join_quoted_names(std::span<const char* const> names);


}  // namespace quorbelin::py
