"""The package's build backend (pyproject.toml): the module is built by the project's own CMake
build, and the wheel is written here, so that a build needs nothing but this interpreter, CMake
and a compiler: no setuptools, no wheel package, no package index (pip install . works with
build isolation or without).

The CMake build is lean: the two libraries and the module, Release, no tests, tools or examples,
for the interpreter that runs the build (sys.executable). The libraries go beside the module under
their sonames, and both carry the run path $ORIGIN (JXDB_PYTHON_WHEEL), so the wheel needs nothing
of the build tree. The build folder is build/python-wheel-<interpreter> (JXDB_WHEEL_BUILD_DIR sets
another);
CMAKE_BUILD_PARALLEL_LEVEL sets the jobs (default: all cores).
"""
import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
NAME = "jxdb"
SUMMARY = "Embedded record store in one memory-mapped file, with a ready-made folder tree"
REQUIRES_PYTHON = ">=3.9"


def _version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(\s*jxdb\s+VERSION\s+([0-9][0-9.]*)", text)
    if not match:
        raise RuntimeError("CMakeLists.txt names no project version")
    return match.group(1)


def _tag() -> str:
    """The wheel's tag: this interpreter, its ABI and its platform."""
    interpreter = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{interpreter}-{interpreter}-{platform}"


def _dist_info() -> str:
    return f"{NAME}-{_version()}.dist-info"


def _metadata() -> str:
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {_version()}\nSummary: {SUMMARY}\n"
            f"Requires-Python: {REQUIRES_PYTHON}\n")


def _wheel_file() -> str:
    return f"Wheel-Version: 1.0\nGenerator: jxdb_build\nRoot-Is-Purelib: false\nTag: {_tag()}\n"


def _build_module() -> list:
    """Builds the module; returns the files of the package: (path in the wheel, source)."""
    # A folder for each kind of interpreter: a build for another one never reuses its cache.
    default = ROOT / "build" / f"python-wheel-{sys.implementation.cache_tag}"
    build_dir = Path(os.environ.get("JXDB_WHEEL_BUILD_DIR", default))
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
    # pip shows a backend's output only when it fails: it goes to standard error, not into pip's
    # stream of its own.
    subprocess.run(configure, check=True, stdout=sys.stderr)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "jxdb_python", "-j", jobs],
                   check=True, stdout=sys.stderr)

    files = []
    sources = ROOT / "python" / "jxdb"
    for path in sorted(sources.iterdir()):
        if path.suffix in (".py", ".pyi") or path.name == "py.typed":
            files.append((f"{NAME}/{path.name}", path))
    suffix = sysconfig.get_config_var("EXT_SUFFIX") or ".so"
    [module] = (build_dir / "python" / "package" / NAME).glob("_jxdb*" + suffix)
    files.append((f"{NAME}/{module.name}", module))
    # The libraries under their sonames: the names the module and each other look for.
    for library in ("libjxdb_common.so", "libjxdb.so"):
        found = sorted(build_dir.rglob(library + ".*"))
        soname = min(found, key=lambda p: len(p.name))  # libjxdb.so.0 before libjxdb.so.0.1.0
        files.append((f"{NAME}/{soname.name}", soname.resolve()))
    return files


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


# --- The hooks of PEP 517 ------------------------------------------------------------------------
def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = Path(metadata_directory) / _dist_info()
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(_metadata(), encoding="utf-8")
    (info / "WHEEL").write_text(_wheel_file(), encoding="utf-8")
    return info.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name = f"{NAME}-{_version()}-{_tag()}.whl"
    info = _dist_info()
    entries = [(path, source.read_bytes()) for path, source in _build_module()]
    entries += [(f"{info}/METADATA", _metadata().encode()),
                (f"{info}/WHEEL", _wheel_file().encode()),
                (f"{info}/top_level.txt", f"{NAME}\n".encode())]
    record = [_record_line(path, data) for path, data in entries] + [f"{info}/RECORD,,"]
    entries.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
    target = Path(wheel_directory) / name
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries:
            member = zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0))
            # The libraries and the module keep their execute bits.
            member.external_attr = (0o755 if path.endswith(".so") or ".so." in path
                                    else 0o644) << 16
            member.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(member, data)
    return name


def build_sdist(sdist_directory, config_settings=None):
    """The sources a wheel is built from: the tree as git tracks it (or, outside a checkout,
    as it is, less the build folders)."""
    base = f"{NAME}-{_version()}"
    try:
        listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"], check=True,
                                capture_output=True).stdout.decode().split("\0")
        names = [name for name in listed if name]
    except (OSError, subprocess.CalledProcessError):
        names = [str(p.relative_to(ROOT)) for p in ROOT.rglob("*")
                 if p.is_file() and not p.relative_to(ROOT).parts[0].startswith(("build", "."))]
    target = Path(sdist_directory) / f"{base}.tar.gz"
    with tarfile.open(target, "w:gz") as sdist:
        for name in names:
            sdist.add(ROOT / name, arcname=f"{base}/{name}", recursive=False)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata().encode()
        info.size = len(data)
        sdist.addfile(info, io.BytesIO(data))
    return target.name
