"""Builds the extension harvo._harvo with the project's own CMake.

pip install . (see pyproject.toml) runs this: CMake configures the tree with
the Python module on and tests and benchmarks off, for the interpreter that
runs pip, builds the target _harvo, and the wheel gets the extension, the
package python/harvo and the version file that CMake wrote. The version is
the one of project(VERSION) in CMakeLists.txt. CMake and the C++ libraries
(CGAL, Boost, LAPACK, pybind11) come from the system: scripts/install-deps.sh.
Set CMAKE_BUILD_PARALLEL_LEVEL to choose the number of compile jobs (default:
the number of cores, at most 8).
"""

import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"project\(\s*harvo\s+VERSION\s+([0-9][0-9.]*)", f.read())
    if not m:
        raise RuntimeError("no project(harvo VERSION ...) in CMakeLists.txt")
    return m.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(build_dir, exist_ok=True)
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", build_dir,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DHARVO_BUILD_PYTHON=ON",
            "-DHARVO_BUILD_TESTS=OFF",
            "-DHARVO_BUILD_BENCH=OFF",
            "-DPython_EXECUTABLE=" + sys.executable,
        ])
        env = dict(os.environ)
        env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(min(8, os.cpu_count() or 1)))
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "_harvo"], env=env)

        package = os.path.join(build_dir, "python", "harvo")
        built = glob.glob(os.path.join(package, "_harvo*.so"))
        if len(built) != 1:
            raise RuntimeError("expected one _harvo extension in %s, found %s" % (package, built))
        target = os.path.abspath(self.get_ext_fullpath(ext.name))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built[0], target)
        shutil.copyfile(os.path.join(package, "_version.py"),
                        os.path.join(os.path.dirname(target), "_version.py"))


# setuptools' own build folder (egg-info included), kept apart from a CMake
# build in build/ and out of the source folders.
os.makedirs(os.path.join(ROOT, "build", "pip"), exist_ok=True)

setup(
    version=project_version(),
    packages=["harvo"],
    package_dir={"harvo": "python/harvo"},
    ext_modules=[Extension("harvo._harvo", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build/pip"}, "egg_info": {"egg_base": "build/pip"}},
)
