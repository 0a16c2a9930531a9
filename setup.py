"""Builds the Python package's native module with the project's CMake build (see pyproject.toml).

The build is lean: the two libraries and the module, Release, no tests, tools or examples, for
the interpreter that runs this file (sys.executable). The libraries are copied beside the module
under their sonames, and both carry the run path $ORIGIN (JXDB_PYTHON_WHEEL), so the wheel needs
nothing of the build tree. The build folder is build/python-wheel (JXDB_WHEEL_BUILD_DIR sets
another); CMAKE_BUILD_PARALLEL_LEVEL sets the jobs (default: all cores).
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(\s*jxdb\s+VERSION\s+([0-9][0-9.]*)", text)
    if not match:
        raise RuntimeError("CMakeLists.txt names no project version")
    return match.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build_dir = Path(os.environ.get("JXDB_WHEEL_BUILD_DIR", ROOT / "build" / "python-wheel"))
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DJXDB_BUILD_TESTS=OFF", "-DJXDB_BUILD_TOOLS=OFF", "-DJXDB_BUILD_EXAMPLES=OFF",
            "-DJXDB_BUILD_BENCHMARKS=OFF", "-DJXDB_BUILD_FUZZERS=OFF",
            "-DJXDB_BUILD_PYTHON=ON", "-DJXDB_PYTHON_WHEEL=ON",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "jxdb_python",
                        "-j", jobs], check=True)

        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        target.parent.mkdir(parents=True, exist_ok=True)
        package = build_dir / "python" / "package" / "jxdb"
        [module] = package.glob("_jxdb*" + Path(target).suffix)
        shutil.copyfile(module, target)
        # The libraries under their sonames: the names the module and each other look for.
        for name in ("libjxdb_common.so", "libjxdb.so"):
            found = sorted(build_dir.rglob(name + ".*"))
            soname = min(found, key=lambda p: len(p.name))  # libjxdb.so.0 before libjxdb.so.0.1.0
            shutil.copyfile(soname.resolve(), target.parent / soname.name)


setup(
    version=project_version(),
    ext_modules=[Extension("jxdb._jxdb", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
