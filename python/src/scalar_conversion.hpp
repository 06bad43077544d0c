#pragma once
// Scalar arguments: Python ints, floats, flags and texts converted to C++
// values with the interpreter's own conversion rules and error texts, each
// failure noted with the parameter it came from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame.hpp"

namespace quorbelin::py {

// Scalar conversions. On failure the exception raised stays the one raised;
// the note "while processing '{name}'" is added, and PythonError is thrown.

/// An int directly, anything else through __index__; OverflowError outside 0..2^64-1.
std::uint64_t to_unsigned(PyObject* value, const char* name);
/// As to_unsigned, range -2^63..2^63-1.
std::int64_t to_signed(PyObject* value, const char* name);
/// The interpreter's float conversion (__float__, __index__); NaN and infinities pass.
double to_float(PyObject* value, const char* name);
/// True, False or a NumPy boolean scalar; nothing else (no 0/1).
bool to_flag(PyObject* value, const char* name);
/// A str, as UTF-8; lone surrogates raise UnicodeEncodeError.
std::string to_text(PyObject* value, const char* name);

// Slot forms: an empty slot takes the default. For the optional forms None
// counts as absent; for the others None is converted (and refused) like any value.

inline std::uint64_t arg_unsigned(PyObject* slot, const char* name, std::uint64_t absent) {
    return slot ? to_unsigned(slot, name) : absent;
}
inline std::int64_t arg_signed(PyObject* slot, const char* name, std::int64_t absent) {
    return slot ? to_signed(slot, name) : absent;
}
inline double arg_float(PyObject* slot, const char* name, double absent) {
    return slot ? to_float(slot, name) : absent;
}
inline bool arg_flag(PyObject* slot, const char* name, bool absent) {
    return slot ? to_flag(slot, name) : absent;
}
inline std::string arg_text(PyObject* slot, const char* name, std::string_view absent) {
    return slot ? to_text(slot, name) : std::string(absent);
}
inline std::optional<std::uint64_t> arg_optional_unsigned(PyObject* slot, const char* name) {
    if (slot == nullptr || slot == Py_None) return std::nullopt;
    return to_unsigned(slot, name);
}
inline std::optional<std::int64_t> arg_optional_signed(PyObject* slot, const char* name) {
    if (slot == nullptr || slot == Py_None) return std::nullopt;
    return to_signed(slot, name);
}
inline std::optional<double> arg_optional_float(PyObject* slot, const char* name) {
    if (slot == nullptr || slot == Py_None) return std::nullopt;
    return to_float(slot, name);
}

}  // namespace quorbelin::py
