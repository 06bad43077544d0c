/*
 * Turns the metric and dtype strings the classes accept into a MetricKind and a float32/float64
 * choice, using the interpreter's own Unicode routines. lower_text makes the metric match ignore
 * case, and debug_text quotes rejected input for the ValueError message.
 */
#include "tree_variants.hpp"

#include <cstdio>
#include <string>

#include "frame.hpp"

namespace quorbelin::py {
namespace {

// Debug form of a text: in double quotes, with \t \r \n \0, backslash and
// double quote escaped and unprintable characters as \u{hex}.
std::string debug_text(const std::string& utf8_text) {
    // Decoded strictly, so that the loop walks code points, not bytes.
    Ref text = own(PyUnicode_DecodeUTF8(utf8_text.data(),
                                        static_cast<Py_ssize_t>(utf8_text.size()), "strict"));
    std::string out = "\"";
    const Py_ssize_t len = PyUnicode_GetLength(text.get());
    for (Py_ssize_t i = 0; i < len; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(text.get(), i);
        // These six escapes are written directly and skip the printability test.
        switch (c) {
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            default: break;
        }
        Ref ch = own(PyUnicode_FromOrdinal(static_cast<int>(c)));
        Ref printable = own(PyObject_CallMethod(ch.get(), "isprintable", nullptr));
        if (printable.get() == Py_True) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(ch.get(), &size);
            if (utf8 == nullptr) throw_python_error();
            out.append(utf8, static_cast<std::size_t>(size));
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out + "\"";
}

// Full Unicode lower-casing (the interpreter's str.lower).
std::string lower_text(const std::string& utf8_text) {
    Ref text = own(PyUnicode_DecodeUTF8(utf8_text.data(),
                                        static_cast<Py_ssize_t>(utf8_text.size()), "strict"));
    Ref lowered = own(PyObject_CallMethod(text.get(), "lower", nullptr));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(lowered.get(), &size);
    if (utf8 == nullptr) throw_python_error();
    return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace

// Lower-cased before matching, so "L2" selects l2.
MetricKind parse_metric(const std::string& text, unsigned offered) {
    const std::string name = lower_text(text);
    std::string names;
    for (unsigned k = 0; k < std::size(METRIC_NAMES); ++k) {
        // A metric that is not offered neither matches nor appears in the list of names.
        if ((offered & (1u << k)) == 0) continue;
        if (name == METRIC_NAMES[k]) return static_cast<MetricKind>(k);
        names += names.empty() ? "\"" : ", \"";
        names += METRIC_NAMES[k];
        names += '"';
    }
    // The message shows the lowered text, so the input "Cosine" is reported as "cosine".
    raise(PyExc_ValueError, "metric must be one of " + names + " (got " + debug_text(name) + ")");
}

// Unlike the metric, the dtype must match exactly, so "Float32" is rejected.
bool parse_dtype_is_f64(const std::string& text) {
    if (text == dtype_name<float>()) return false;
    if (text == dtype_name<double>()) return true;
    raise(PyExc_ValueError,
          "dtype must be \"float32\" or \"float64\" (got " + debug_text(text) + ")");
}

}  // namespace quorbelin::py
