#pragma once
// The frame every Python-visible call stands in:
//
//     return boundary([&]() -> PyObject* {
//         auto a = bind<5>(DESCRIPTION, args, kwargs);       // TypeError texts
//         BorrowShared borrow(instance<Fields>(self).borrow); // RuntimeError texts
//         const std::uint64_t k = arg_unsigned(a[1].get(), "k", 1);
//         ...                                                 // method checks, array copies
//         without_lock([&] { ... });                          // core work, no Python objects
//         return result.release();
//     });
//
// C++ exceptions carry every failure to `boundary`, the one place that turns
// them into Python exceptions. Only the limited API is used (the module is
// abi3 and links no libpython); differences between interpreter versions stay
// behind the helpers of this header.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "borrow.hpp"
#include "failure.hpp"

namespace quorbelin::py {

/// A Python exception is pending; unwinds to `boundary`, which leaves it set.
struct PythonError {};

/// Throws PythonError. An interpreter call that failed without setting an
/// exception gets SystemError "attempted to fetch exception but none was set".
[[noreturn]] void throw_python_error();

/// Sets `type(message)` and throws PythonError.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, const std::string& message);

/// Set on a thread that CPython ends while it takes the interpreter lock back
/// (interpreter exit): the unwind that ends it runs without the lock, so no
/// reference is dropped on its way out.
inline thread_local bool tls_thread_ending = false;

/// An owned (strong) reference; only created and dropped with the lock held.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* object) noexcept {
        Ref r;
        r.object_ = object;
        return r;
    }
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return steal(object);
    }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (!tls_thread_ending) Py_XDECREF(object_);
    }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

/// Owns the new reference an interpreter call returned; throws PythonError on NULL.
inline Ref own(PyObject* object) {
    if (object == nullptr) throw_python_error();
    return Ref::steal(object);
}

/// Throws PythonError when an interpreter call reported failure with a negative status.
inline void check_status(int status) {
    if (status < 0) throw_python_error();
}

/// Sets the Python exception for the C++ exception being handled. Call only
/// from a catch block. The translation table:
///   PythonError            -> the pending exception (SystemError if none)
///   BorrowError            -> RuntimeError(message)
///   quorbelin::Panic       -> PanicException(message)
///   std::bad_alloc,
///   std::length_error      -> MemoryError (a size the caller chose must not end the process)
///   anything else          -> reported to stderr, then PanicException(what())
void set_python_error_from_exception() noexcept;

/// Runs `body` and returns its result, or NULL with the Python exception set.
/// Not noexcept, and neither are the entry points that release the lock: the
/// forced unwind that ends a thread at interpreter exit (see ReleasedLock)
/// must pass through to the thread's start.
template <class Body>
PyObject* boundary(Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_python_error_from_exception();
        return nullptr;
    }
}

/// As `boundary`, for interpreter hooks that report 0 or -1.
template <class Body>
int boundary_status(Body&& body) {
    try {
        std::forward<Body>(body)();
        return 0;
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_python_error_from_exception();
        return -1;
    }
}

/// The class "pyo3_runtime.PanicException" (base BaseException), created on
/// first use and kept for the process. Borrowed; NULL with an error set if it
/// cannot be created.
PyObject* panic_exception_type() noexcept;

/// Releases the interpreter lock for its lifetime and takes it back on every
/// way out, exceptions included, so that a failure is raised with the lock held.
///
/// While the interpreter finalizes, taking the lock back ends a daemon thread
/// with a forced unwind (pthread_exit). That unwind must reach the thread's
/// start: hence no noexcept here, and `without_lock` takes the lock back
/// after a failure outside any cleanup, where such an unwind would terminate.
class ReleasedLock {
public:
    ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleasedLock() noexcept(false) {
        if (state_ != nullptr) restore();
    }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

    /// Takes the lock back now.
    void restore() {
        try {
            PyEval_RestoreThread(std::exchange(state_, nullptr));
        } catch (const abi::__forced_unwind&) {
            tls_thread_ending = true;
            throw;
        }
    }

private:
    PyThreadState* state_;
};

/// Runs `work` without the interpreter lock. `work` must touch no Python
/// object: copy every input before, build every result after.
template <class Work>
decltype(auto) without_lock(Work&& work) {
    ReleasedLock released;
    std::exception_ptr failure;
    try {
        return std::forward<Work>(work)();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    released.restore();
    std::rethrow_exception(failure);
}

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

/// An instance of one of the classes: the object header, the class's fields,
/// then the borrow counter.
template <class Fields>
struct Instance {
    PyObject ob_base;
    Fields fields;
    BorrowFlag borrow;
};

template <class Fields>
Instance<Fields>& instance(PyObject* self) noexcept {
    return *reinterpret_cast<Instance<Fields>*>(self);
}

/// Allocates an object of `type` through `object`'s __new__ (empty arguments).
PyObject* allocate_object(PyTypeObject* type);

/// Allocates the object and moves the fields in. If the allocation fails the
/// fields stay with the caller, which drops them.
template <class Fields>
PyObject* new_instance(PyTypeObject* type, Fields&& fields) {
    static_assert(std::is_nothrow_move_constructible_v<Fields>);
    PyObject* self = allocate_object(type);
    auto* object = reinterpret_cast<Instance<Fields>*>(self);
    ::new (static_cast<void*>(&object->fields)) Fields(std::move(fields));
    ::new (static_cast<void*>(&object->borrow)) BorrowFlag();
    return self;
}

/// The tp_dealloc of an Instance<Fields> type.
template <class Fields>
void dealloc_instance(PyObject* self) noexcept {
    auto* object = reinterpret_cast<Instance<Fields>*>(self);
    object->fields.~Fields();
    object->borrow.~BorrowFlag();
    PyTypeObject* type = Py_TYPE(self);
    auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_object(self);
    Py_DECREF(type);  // instances of heap types hold their type
}

/// A read-only property: takes the counter shared while `read(fields)` builds
/// the value (a Ref).
template <class Fields, class Read>
PyObject* shared_property(PyObject* self, Read&& read) noexcept {
    return boundary([&]() -> PyObject* {
        auto& object = instance<Fields>(self);
        BorrowShared borrow(object.borrow);
        return std::forward<Read>(read)(object.fields).release();
    });
}

/// The class object made from `spec`, created on first use and kept in
/// `cache` for the process; a failed creation is retried next time. New reference.
Ref class_object(PyObject*& cache, PyType_Spec& spec);

/// A METH_VARARGS | METH_KEYWORDS entry of a method table.
inline PyMethodDef method_entry(const char* name, PyCFunctionWithKeywords function,
                                const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function)),
            METH_VARARGS | METH_KEYWORDS, doc};
}

}  // namespace quorbelin::py
