"""Builds the extension rym._rym with CMake for `pip install .` (see pyproject.toml).

The CMake build goes to setuptools' temporary folder under build-pip/, never to build/
(the Makefile's). CMAKE (default: cmake) names the program, CMAKE_BUILD_PARALLEL_LEVEL the
parallel jobs (default: the processor count), RYM_CMAKE_ARGS extra configure arguments.
"""

import glob
import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake = os.environ.get("CMAKE", "cmake")
        build = Path(self.build_temp).resolve() / "cmake"
        configure = [
            cmake, "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
            "-DRYM_BUILD_TESTS=OFF", "-DRYM_BUILD_DRIVER=OFF", "-DRYM_BUILD_BENCHMARKS=OFF",
            "-DRYM_WITH_MPI=OFF", "-DRYM_BUILD_PYTHON=ON",
            # The interpreter pip runs is the one the extension is for (a virtual
            # environment's python3 included).
            f"-DPython3_EXECUTABLE={sys.executable}",
        ] + shlex.split(os.environ.get("RYM_CMAKE_ARGS", ""))
        subprocess.check_call(configure)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))
        subprocess.check_call([cmake, "--build", str(build), "--target", "rym_python", "-j", jobs])
        built = glob.glob(str(build / "python" / "rym" / "_rym*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one built extension, found {built}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    ext_modules=[CMakeExtension("rym._rym")],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
)
