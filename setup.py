"""Builds the wheel by driving CMake: the metadata lives in pyproject.toml.

The extension is one top-level module, quorbelin.abi3.so, built against the
limited API of CPython 3.11, so one wheel serves every later CPython. CMake
builds it and its own install rules lay out the wheel's files (the module and
the stub-only package quorbelin-stubs), so `pip install` and `cmake --install`
install the same things. Extra CMake options can be passed in the environment
variable CMAKE_ARGS (for example CMAKE_ARGS=-DQUORBELIN_PORTABLE=ON);
CMAKE_BUILD_PARALLEL_LEVEL sets the number of compile jobs (default: one per
processor).
"""

import os
import shlex
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE_DIR = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build_dir = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(SOURCE_DIR), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DQUORBELIN_TESTS=OFF",
            "-DQUORBELIN_BENCH=OFF",
            # The wheel's root is the install prefix.
            "-DQUORBELIN_INSTALL_DIR=.",
            *shlex.split(os.environ.get("CMAKE_ARGS", "")),
        ]
        build = ["cmake", "--build", str(build_dir), "--target", "quorbelin_ext"]
        if self.parallel:
            build += ["-j", str(self.parallel)]
        elif "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            build += ["-j", str(os.cpu_count() or 1)]
        install = ["cmake", "--install", str(build_dir), "--component", "python",
                   "--prefix", str(target.parent)]
        for command in (configure, build, install):
            subprocess.run(command, check=True)
        if not target.is_file():
            raise RuntimeError(f"CMake did not install {target.name} into {target.parent}")


setup(
    # Everything the wheel holds comes from CMake; no Python package to find.
    packages=[],
    py_modules=[],
    ext_modules=[Extension("quorbelin", sources=[], py_limited_api=True)],
    cmdclass={"build_ext": CMakeBuild},
    options={
        "bdist_wheel": {"py_limited_api": "cp311"},
        # Keeps setuptools' folders out of CMake's build/.
        "build": {"build_base": "build-wheel"},
    },
)
