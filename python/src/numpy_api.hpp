#pragma once
// NumPy's C-API table, reached through NumPy's capsule and checked once;
// NumPy's own import machinery is not used, so the module stays free of
// libpython and of NumPy's per-translation-unit API globals. The slot
// positions are known to this file only.

#include "frame.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/ndarraytypes.h>

#include <string>

namespace quorbelin::numpy_api {

/// The table, loaded and checked on first use. A failed load is an internal
/// failure (Panic) naming the cause, and is not remembered: the next use tries again.
void** table();

/// numpy.ndarray.
PyTypeObject* array_type();

/// PyArray_DescrFromType: a new reference; PythonError on failure.
PyArray_Descr* descr_from_type(int type_number);

/// PyArray_EquivTypes.
bool equiv_types(PyArray_Descr* a, PyArray_Descr* b);

/// PyArray_NewFromDescr for an ndarray over `data` (steals `descr`); NULL with
/// an error set on failure.
PyObject* new_from_descr(PyArray_Descr* descr, int nd, const npy_intp* dims,
                         const npy_intp* strides, void* data, int flags);

/// PyArray_SetBaseObject (steals `base`, also on failure).
int set_base_object(PyArrayObject* array, PyObject* base);

/// PyArray_Newshape: a new reference, NULL with an error set on failure.
PyObject* newshape(PyArrayObject* array, PyArray_Dims* dims, NPY_ORDER order);

/// Takes the pending error and renders its type, value and traceback, for
/// the text of an internal failure.
std::string take_pending_error_rendering();

}  // namespace quorbelin::numpy_api
