"""Array conversion in both directions: input arrays copied into owned
row-major storage (any layout, never cast) and owned buffers handed to NumPy
as result arrays."""

import gc
import re

import numpy as np
import pytest

import _quorbelin_testing as testing

TAGS = {np.float32: "f32", np.float64: "f64"}


def _unaligned(dtype, shape):
    """An array whose data pointer is not aligned for its element type."""
    size = int(np.prod(shape))
    raw = bytearray(np.dtype(dtype).itemsize * size + 1)
    array = np.frombuffer(raw, dtype=dtype, offset=1, count=size).reshape(shape)
    array[...] = np.arange(size).reshape(shape)
    assert not array.flags.aligned
    return array


def _base(dtype):
    return np.arange(1, 25, dtype=dtype).reshape(4, 6)


# Each entry builds an input array from the (4, 6) base; the copy must hold
# its logical elements in row-major order.
LAYOUTS = {
    "c_order": lambda b: b,
    "fortran": lambda b: np.asfortranarray(b),
    "transposed": lambda b: b.T,
    "stepped": lambda b: b[::2, ::3],
    "stepped_rows_only": lambda b: b[::2],
    "reversed": lambda b: b[::-1, ::-1],
    "reversed_columns": lambda b: b[:, ::-1],
    "one_column": lambda b: b[:, 2:3],
    "one_row_strided": lambda b: b[1:2, ::2],
    "column_of_fortran": lambda b: np.asfortranarray(b)[:, 1:2],
    "empty_rows": lambda b: b[:0, :3],
    "empty_columns": lambda b: b[:, :0],
    "unaligned_2d": lambda b: _unaligned(b.dtype, (3, 5)),
    "1d": lambda b: b[2],
    "1d_stepped": lambda b: b[:, 1],
    "1d_reversed": lambda b: b[1, ::-1],
    "1d_single": lambda b: b[1, 4:5],
    "1d_empty": lambda b: b[0, :0],
    "unaligned_1d": lambda b: _unaligned(b.dtype, (7,)),
}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_as_rows_2d_copies_every_layout_in_row_major_order(dtype, layout):
    array = LAYOUTS[layout](_base(dtype))
    rows, cols = array.shape if array.ndim == 2 else (1, array.shape[0])
    expected = np.ascontiguousarray(array).ravel().tolist()
    assert testing.as_rows_2d(array, TAGS[dtype]) == (expected, rows, cols)


def test_as_rows_2d_copies_rather_than_aliases():
    array = np.arange(6, dtype=np.float64).reshape(2, 3)
    values, _, _ = testing.as_rows_2d(array, "f64")
    array[0, 0] = 100.0
    assert values[0] == 0.0


def test_list_of_floats_becomes_float64():
    array = testing.to_ndarray([[1.5, 2.5], [3.5, 4.5]])
    assert array.dtype == np.float64
    assert testing.as_rows_2d(array, "f64") == ([1.5, 2.5, 3.5, 4.5], 2, 2)
    with pytest.raises(TypeError) as info:
        testing.as_rows_2d(array, "f32")
    assert info.value.args == ("array dtype does not match the tree's dtype (f32)",)


def test_to_ndarray_passes_arrays_through_and_numpy_errors_unchanged():
    array = np.zeros((2, 2))
    assert testing.to_ndarray(array) is array
    ragged = [[1.0], [1.0, 2.0]]
    with pytest.raises(ValueError) as expected:
        np.asarray(ragged)
    with pytest.raises(ValueError) as info:
        testing.to_ndarray(ragged)
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize(
    "make, tag, exc, message",
    [
        (lambda: [[1.0, 2.0]], "f64", ValueError, "expected a numpy array"),
        (lambda: np.float64(1.0), "f64", ValueError, "expected a numpy array"),
        (lambda: np.array(1.0), "f64", ValueError, "expected a 1-D or 2-D array, got 0-D"),
        (lambda: np.zeros((2, 2, 2)), "f64", ValueError, "expected a 1-D or 2-D array, got 3-D"),
        # The dimension test comes before the element type.
        (lambda: np.zeros((2, 2, 2), dtype=np.int64), "f32", ValueError, "expected a 1-D or 2-D array, got 3-D"),
        (lambda: np.array([[1, 2]]), "f64", TypeError, "array dtype does not match the tree's dtype (f64)"),
        (lambda: np.zeros(3, dtype=np.float32), "f64", TypeError, "array dtype does not match the tree's dtype (f64)"),
        (lambda: np.zeros(3, dtype=np.float64), "f32", TypeError, "array dtype does not match the tree's dtype (f32)"),
        (lambda: np.zeros((2, 2), dtype=">f8"), "f64", TypeError, "array dtype does not match the tree's dtype (f64)"),
        (lambda: np.zeros((2, 2), dtype=">f4"), "f32", TypeError, "array dtype does not match the tree's dtype (f32)"),
        (lambda: np.zeros(2, dtype=np.float16), "f32", TypeError, "array dtype does not match the tree's dtype (f32)"),
        (lambda: np.zeros(2, dtype=np.complex64), "f32", TypeError, "array dtype does not match the tree's dtype (f32)"),
    ],
)
def test_as_rows_2d_rejections(make, tag, exc, message):
    with pytest.raises(exc) as info:
        testing.as_rows_2d(make(), tag)
    assert type(info.value) is exc
    assert info.value.args == (message,)


def test_integer_lists_are_not_cast():
    array = testing.to_ndarray([[1, 2], [3, 4]])
    with pytest.raises(TypeError, match=re.escape("array dtype does not match the tree's dtype (f64)")):
        testing.as_rows_2d(array, "f64")


def test_native_order_spelled_explicitly_is_accepted():
    array = np.arange(4, dtype="<f8").reshape(2, 2)
    assert testing.as_rows_2d(array, "f64") == ([0.0, 1.0, 2.0, 3.0], 2, 2)


class _Sub(np.ndarray):
    pass


@pytest.mark.parametrize(
    "obj, expected",
    [
        (np.zeros(()), 0),
        (np.zeros(4), 1),
        (np.zeros((2, 3)), 2),
        (np.zeros((1, 1, 1, 1)), 4),
        (np.zeros((2, 3)).view(_Sub), 2),
    ],
)
def test_ndim(obj, expected):
    assert testing.ndim(obj) == expected


def test_subclass_rows_are_copied():
    assert testing.as_rows_2d(np.ones((1, 2)).view(_Sub), "f64") == ([1.0, 1.0], 1, 2)


def test_ndim_refuses_non_arrays():
    with pytest.raises(ValueError, match="^expected a numpy array$"):
        testing.ndim([1.0])


@pytest.mark.parametrize(
    "tag, dtype, values",
    [
        ("f32", np.float32, [0.5, -1.25, 3.0]),
        ("f64", np.float64, [0.1, 2.0**60, -0.0]),
        ("u32", np.uint32, [0, 7, 2**32 - 1]),
        ("f32", np.float32, []),
        ("f64", np.float64, []),
        ("u32", np.uint32, []),
    ],
)
def test_result_arrays(tag, dtype, values):
    array = testing.into_pyarray(values, tag)
    assert array.dtype == dtype
    assert array.shape == (len(values),)
    assert array.tolist() == np.array(values, dtype=dtype).tolist()
    assert array.flags.writeable
    assert array.flags.c_contiguous
    assert not array.flags.owndata
    assert type(array.base).__name__ == "PySliceContainer"


def test_result_buffer_lives_as_long_as_any_view():
    array = testing.into_pyarray([float(i) for i in range(8)], "f64")
    view = array[2:5]
    matrix = testing.reshape_2d(array, 2, 4)
    del array
    gc.collect()
    view[0] = -1.0  # writeable, and the buffer is still there
    assert view.tolist() == [-1.0, 3.0, 4.0]
    assert matrix.tolist() == [[0.0, 1.0, -1.0, 3.0], [4.0, 5.0, 6.0, 7.0]]
    del view
    gc.collect()
    assert matrix[1].tolist() == [4.0, 5.0, 6.0, 7.0]


def test_slice_container_cannot_be_made_from_python():
    container_type = type(testing.into_pyarray([1.0], "f64").base)
    with pytest.raises(TypeError, match=re.escape("cannot create 'builtins.PySliceContainer' instances")):
        container_type()


@pytest.mark.parametrize("tag, dtype", [("f32", np.float32), ("u32", np.uint32)])
def test_reshape_2d_is_a_view(tag, dtype):
    array = testing.into_pyarray(list(range(6)), tag)
    matrix = testing.reshape_2d(array, 2, 3)
    assert matrix.shape == (2, 3)
    assert matrix.dtype == dtype
    assert np.shares_memory(matrix, array)
    assert matrix.flags.c_contiguous and matrix.flags.writeable
    empty = testing.reshape_2d(testing.into_pyarray([], tag), 0, 5)
    assert empty.shape == (0, 5)


def test_reshape_2d_failure_is_numpys_error():
    array = testing.into_pyarray([1.0] * 6, "f64")
    with pytest.raises(ValueError, match=re.escape("cannot reshape array of size 6 into shape (4,4)")):
        testing.reshape_2d(array, 4, 4)
