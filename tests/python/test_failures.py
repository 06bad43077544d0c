"""How failures cross the boundary: internal failures as PanicException (also
from another thread), memory and unexpected C++ errors, the released-lock
section, and a NumPy C-API table that cannot be loaded."""

import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import _quorbelin_testing as testing

MESSAGE = "assertion `left == right` failed: counts differ\n  left: 1\n right: 2"


def test_panic_on_a_worker_reaches_python_intact(capfd):
    with pytest.raises(BaseException) as info:
        try:
            testing.panic_on_worker(MESSAGE)
        except Exception:  # must not catch it
            pytest.fail("PanicException was caught as an Exception")
    cls = type(info.value)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("pyo3_runtime", "PanicException", "PanicException")
    assert cls.__bases__ == (BaseException,)
    assert info.value.args == (MESSAGE,)
    report = capfd.readouterr().err
    assert report.endswith(":\n" + MESSAGE + "\n")
    assert "panicked at" in report
    assert "thread 'main'" not in report, "the failure must have happened on another thread"


def test_panic_exception_class_is_made_once():
    classes = set()
    for _ in range(2):
        with pytest.raises(BaseException) as info:
            testing.raise_cpp("panic", "again")
        classes.add(type(info.value))
    assert len(classes) == 1


@pytest.mark.parametrize(
    "kind, message, exc_name, args",
    [
        ("panic", "capacity overflow", "PanicException", ("capacity overflow",)),
        ("runtime_error", "bad state", "PanicException", ("unexpected C++ exception: bad state",)),
        ("bad_alloc", "", "MemoryError", ()),
        ("length_error", "vector too long", "MemoryError", ()),
        ("python_error_unset", "", "SystemError", ("attempted to fetch exception but none was set",)),
    ],
)
def test_cpp_exceptions_are_translated(capfd, kind, message, exc_name, args):
    with pytest.raises(BaseException) as info:
        testing.raise_cpp(kind, message)
    assert type(info.value).__name__ == exc_name
    assert info.value.args == args
    capfd.readouterr()


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer ends the process on an impossible allocation instead of throwing",
)
def test_an_allocation_too_large_is_a_memory_error_not_the_end():
    with pytest.raises(MemoryError):
        testing.allocate(2**62)
    assert testing.allocate(64) == 64


def test_lock_is_released_and_taken_back():
    results = []
    partner = threading.Thread(target=lambda: results.append(testing.rendezvous()))
    partner.start()
    results.append(testing.rendezvous())
    partner.join()
    assert results == [True, True]


# Each case runs in a new interpreter: a table that loaded once stays loaded.
_PRELUDE = textwrap.dedent(
    """
    import ctypes, json, sys, types
    import numpy
    import numpy.core.multiarray as real_core
    import _quorbelin_testing as testing

    def fake_core(api=None, abi=0x1000009, feature=0x10, endian=1):
        fake = types.ModuleType("numpy.core.multiarray")
        if api is None:
            version = ctypes.CFUNCTYPE(ctypes.c_uint)
            order = ctypes.CFUNCTYPE(ctypes.c_int)
            fake._keep = [version(lambda: abi), version(lambda: feature), order(lambda: endian)]
            # A copy of the real table (through slot 282, the last one the
            # module uses) with the three version and byte-order queries replaced.
            get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
            get_pointer.restype = ctypes.c_void_p
            get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
            real = (ctypes.c_void_p * 283).from_address(get_pointer(real_core._ARRAY_API, None))
            table = (ctypes.c_void_p * 283)(*real)
            for slot, fn in zip((0, 211, 210), fake._keep):
                table[slot] = ctypes.cast(fn, ctypes.c_void_p)
            new_capsule = ctypes.pythonapi.PyCapsule_New
            new_capsule.restype = ctypes.py_object
            new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
            fake._table = table
            api = new_capsule(ctypes.addressof(table), None, None)
        fake._ARRAY_API = api
        return fake

    def attempt():
        try:
            testing.into_pyarray([1.0], "f64")
        except BaseException as e:
            print(json.dumps([type(e).__name__, *e.args]))
        else:
            print(json.dumps("ok"))
    """
)


def _run(body):
    code = _PRELUDE + textwrap.dedent(body)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


PREFIX = "Failed to access NumPy array API capsule: "


@pytest.mark.parametrize(
    "replacement, cause",
    [
        ("None", "ModuleNotFoundError('import of numpy.core.multiarray halted; None in sys.modules')"),
        ("fake_core(api=42)", "TypeError(\"'int' object is not an instance of 'PyCapsule'\")"),
        ("fake_core(abi=0x2000001)",
         "RuntimeError('module compiled against ABI version 0x2000000 but this version of numpy is 0x2000001')"),
        ("fake_core(feature=0xb)",
         "RuntimeError('module was compiled against NumPy C-API version 0xc (NumPy 1.15) but the running "
         "NumPy has C-API version 0xb')"),
        ("fake_core(endian=2)",
         "RuntimeError('module compiled as little endian, but detected different endianness at runtime')"),
    ],
)
def test_numpy_table_failure_is_internal_and_not_remembered(replacement, cause):
    lines = _run(
        f"""
        sys.modules["numpy.core.multiarray"] = {replacement}
        attempt()
        attempt()
        sys.modules["numpy.core.multiarray"] = real_core
        attempt()
        """
    )
    assert len(lines) == 3, lines
    for kind, message in lines[:2]:
        assert kind == "PanicException"
        assert message.startswith(PREFIX)
        assert cause in message
    assert lines[2] == "ok"


def test_accepted_table_versions_load():
    assert _run(
        """
        sys.modules["numpy.core.multiarray"] = fake_core(abi=0x2000000, feature=0xc)
        attempt()
        """
    ) == ["ok"]


def test_numpy_import_failure_propagates_and_is_retried():
    lines = _run(
        """
        del sys.modules["numpy"]
        sys.modules["numpy"] = None
        for _ in range(2):
            try:
                testing.to_ndarray([1.0])
            except ImportError as e:
                print(json.dumps([type(e).__name__, str(e)]))
        sys.modules["numpy"] = numpy
        print(json.dumps(str(testing.to_ndarray([1.0]).dtype)))
        """
    )
    assert lines == [["ModuleNotFoundError", "import of numpy halted; None in sys.modules"]] * 2 + ["float64"]
