# SPDX-License-Identifier: BSD-3-Clause
"""Builds sparsetoolbox._binding with the project's CMake (target _binding, Debian's
pybind11) and puts the modules' help files and the forest importer into the package, so
that the wheel carries everything and needs no compiler to install."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
# The toolbox's sources: the folder above this one, or TOOLBOX_SOURCE when this folder
# was copied elsewhere to build (scripts/test-python.sh builds from a copy, so that rows
# running at once share no build folder and write nothing into the sources).
ROOT = Path(os.environ.get("TOOLBOX_SOURCE") or HERE.parent).resolve()


def jobs():
    wanted = os.environ.get("TOOLBOX_JOBS")
    return wanted if wanted else str(len(os.sched_getaffinity(0)))


class cmake_build_ext(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        subprocess.check_call(["cmake", "-S", str(ROOT), "-B", str(build),
                               "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                               "-DTOOLBOX_PYTHON=ON", f"-DPYTHON_EXECUTABLE={sys.executable}"],
                              stdout=subprocess.DEVNULL)
        subprocess.check_call(["cmake", "--build", str(build), "--target", "_binding",
                               "-j", jobs()])
        built = next((build / "python").glob("_binding*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


class build_py_with_help(build_py):
    """The help text of every module (toolbox/NAME.m, the source of `help NAME` and of
    the docstrings) and forest/import_forest.py, the one conversion of trained models."""

    def run(self):
        super().run()
        package = Path(self.build_lib) / "sparsetoolbox"
        (package / "help").mkdir(parents=True, exist_ok=True)
        for line in (ROOT / "modules.txt").read_text().splitlines():
            if line and not line.startswith("#"):
                name = line.split()[1]
                shutil.copyfile(ROOT / "toolbox" / f"{name}.m", package / "help" / f"{name}.m")
        shutil.copyfile(ROOT / "forest" / "import_forest.py", package / "import_forest.py")


setup(ext_modules=[Extension("sparsetoolbox._binding", sources=[])],
      cmdclass={"build_ext": cmake_build_ext, "build_py": build_py_with_help})
