"""`pip install --no-build-isolation .` from a fresh copy of the source tree into a virtual
environment with the system's site packages (where Debian's numpy, setuptools and pybind11
are), then rym imported and used from that environment alone.

Usage: pip_install_check.py SOURCE_DIR WORK_DIR [CMAKE_ARGS]
Run with the interpreter the package is for (/usr/bin/python3). The copy holds the files
git tracks or would track (all files but build folders when SOURCE_DIR is no git tree).
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path


def source_files(source):
    try:
        listed = subprocess.run(["git", "-C", str(source), "ls-files", "-co", "--exclude-standard", "-z"],
                                check=True, capture_output=True).stdout
        return [name for name in listed.decode().split("\0") if name and (source / name).is_file()]
    except (OSError, subprocess.CalledProcessError):
        return [str(path.relative_to(source)) for path in source.rglob("*")
                if path.is_file() and not path.relative_to(source).parts[0].startswith((".", "build"))]


def main():
    source, work = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    cmake_args = sys.argv[3] if len(sys.argv) > 3 else ""
    shutil.rmtree(work, ignore_errors=True)
    clone = work / "source"
    for name in source_files(source):
        (clone / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source / name, clone / name)
    venv = work / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    environment = dict(os.environ, RYM_CMAKE_ARGS=cmake_args, PIP_DISABLE_PIP_VERSION_CHECK="1")
    environment.pop("PYTHONPATH", None)
    subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "."],
                   cwd=clone, env=environment, check=True)
    # The build used its own folder: the Makefile's build/ stays untouched.
    assert not (clone / "build").exists(), "pip install wrote into build/"
    check = (
        "import sys, rym\n"
        "assert rym.__file__.startswith(sys.prefix), rym.__file__\n"
        "model = rym.System([[1.0, 1.0], [0.0, 1.0]], [0.5, 1.0], [0.0, 1.0], stages=3)\n"
        "start = rym.box([-0.5, -0.1], [0.5, 0.1], as_vertices=True)\n"
        "tube = rym.propagate(model, start, [0.5, 0.0, -0.5], rym.VPolyhedron([[-0.1], [0.1]]), None)\n"
        "worst = rym.worst_case(tube.final, rym.LinearObjective([1.0, 0.0]))\n"
        "assert (len(tube.final), round(worst.value, 12)) == (32, 2.1), (len(tube.final), worst.value)\n"
        "print('installed rym:', rym.__file__, worst)\n")
    subprocess.run([str(python), "-c", check], cwd=work, env=environment, check=True)


if __name__ == "__main__":
    main()
