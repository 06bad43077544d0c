// Error translation: the C++ exceptions that reach a boundary become the
// Python exceptions callers see, in one table.

#include <stdexcept>
#include <string>

#include "frame.hpp"

namespace quorbelin::py {

void throw_python_error() {
    if (PyErr_Occurred() == nullptr)
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    throw PythonError{};
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PythonError{};
}

void raise(PyObject* type, const std::string& message) {
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(),
                                                      static_cast<Py_ssize_t>(message.size())));
    if (text) PyErr_SetObject(type, text.get());
    throw PythonError{};
}

PyObject* panic_exception_type() noexcept {
    static PyObject* cached = nullptr;
    if (cached != nullptr) return cached;
    PyObject* created = PyErr_NewExceptionWithDoc(
        "pyo3_runtime.PanicException",
        "An internal invariant of quorbelin failed; the argument is the failure's message.\n\n"
        "Derives from BaseException so that `except Exception` does not hide it.",
        PyExc_BaseException, nullptr);
    if (created == nullptr) return nullptr;
    if (cached == nullptr) {
        cached = created;
    } else {
        Py_DECREF(created);  // someone filled the cell meanwhile; the first one stays
    }
    return cached;
}

namespace {

void raise_panic(const std::string& message) noexcept {
    // The panic replaces whatever the failing code left pending.
    PyErr_Clear();
    PyObject* type = panic_exception_type();
    if (type == nullptr) return;
    // Messages come from C++ text, which need not be valid UTF-8.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "replace");
    if (text == nullptr) return;
    PyErr_SetObject(type, text);  // a str value becomes the only argument
    Py_DECREF(text);
}

}  // namespace

void set_python_error_from_exception() noexcept {
    try {
        try {
            throw;
        } catch (const PythonError&) {
            if (PyErr_Occurred() == nullptr)
                PyErr_SetString(PyExc_SystemError,
                                "attempted to fetch exception but none was set");
        } catch (const BorrowError& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (const Panic& e) {
            raise_panic(e.message());
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const std::length_error&) {
            PyErr_NoMemory();
        } catch (const std::exception& e) {
            // Not one of ours: report it like any internal failure.
            try {
                quorbelin::panic(std::string("unexpected C++ exception: ") + e.what());
            } catch (const Panic& p) {
                raise_panic(p.message());
            }
        } catch (...) {
            try {
                quorbelin::panic("unexpected C++ exception of unknown type");
            } catch (const Panic& p) {
                raise_panic(p.message());
            }
        }
    } catch (...) {
        // Only allocation can fail in the handlers above.
        PyErr_NoMemory();
    }
}

}  // namespace quorbelin::py
