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
// Binding lives in argument_binding.hpp, the `arg_*` conversions in
// scalar_conversion.hpp. C++ exceptions carry every failure to `boundary`,
// the one place that turns them into Python exceptions (error_translation.cpp).
// Only the limited API is used (the module is abi3 and links no libpython);
// differences between interpreter versions stay behind the helpers of this
// header.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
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

/// Whether `object` is a str equal to the ASCII text `name`.
inline bool same_name(PyObject* object, const char* name) {
    return PyUnicode_Check(object) && PyUnicode_CompareWithASCIIString(object, name) == 0;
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
QUORBELIN_CATCHES_FORCED_UNWIND PyObject* boundary(Body&& body) {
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
QUORBELIN_CATCHES_FORCED_UNWIND int boundary_status(Body&& body) {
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
    QUORBELIN_CATCHES_FORCED_UNWIND void restore() {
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

namespace testing {
/// Test-only: when set, `without_lock` calls it on the releasing thread right
/// after the lock is released and before the work, so that a test can hold a
/// real call inside its released section. Only the test extension sets it;
/// each extension module has its own copy.
inline std::atomic<void (*)()> on_lock_released{nullptr};
}  // namespace testing

/// Runs `work` without the interpreter lock. `work` must touch no Python
/// object: copy every input before, build every result after.
template <class Work>
QUORBELIN_CATCHES_FORCED_UNWIND decltype(auto) without_lock(Work&& work) {
    ReleasedLock released;
    if (auto hook = testing::on_lock_released.load(std::memory_order_acquire)) hook();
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
inline PyObject* allocate_object(PyTypeObject* type) {
    auto object_new =
        reinterpret_cast<newfunc>(PyType_GetSlot(&PyBaseObject_Type, Py_tp_new));
    Ref no_args = own(PyTuple_New(0));
    return own(object_new(type, no_args.get(), nullptr)).release();
}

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
inline Ref class_object(PyObject*& cache, PyType_Spec& spec) {
    if (cache == nullptr) {
        Ref created = own(PyType_FromSpec(&spec));
        if (cache == nullptr) cache = created.release();
    }
    return Ref::borrow(cache);
}

/// A METH_VARARGS | METH_KEYWORDS entry of a method table.
inline PyMethodDef method_entry(const char* name, PyCFunctionWithKeywords function,
                                const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function)),
            METH_VARARGS | METH_KEYWORDS, doc};
}

}  // namespace quorbelin::py
