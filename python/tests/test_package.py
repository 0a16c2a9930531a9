"""The package as a Python user meets it: version, signatures and docstrings, types that mypy
--strict accepts, and the wheel that `pip wheel .` builds, installed into a fresh environment."""
import dataclasses
import inspect
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import jxdb

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "python" / "jxdb"
EXAMPLE = ROOT / "python" / "examples" / "typed_example.py"


def needed(module):
    """The module, or a skip where it is missing; CI installs it, so there it must be there."""
    if os.environ.get("CI"):
        return __import__(module)
    return pytest.importorskip(module)


def test_the_version_is_the_projects():
    text = (ROOT / "CMakeLists.txt").read_text()
    version = re.search(r"project\(jxdb VERSION ([0-9.]+)", text).group(1)
    assert jxdb.__version__ == version


# What @dataclass writes into a class, with no docstring of its own.
DATACLASS_MADE = {"__init__", "__eq__", "__setattr__", "__delattr__", "__hash__"}


def test_every_public_name_has_a_docstring_and_a_signature():
    for name in jxdb.__all__:
        member = getattr(jxdb, name)
        if not inspect.isclass(member):
            continue
        assert member.__doc__ and member.__doc__.strip(), name
        # The class's own methods, the special ones too, and those of the package's bases.
        owned = [(attribute, value, owner) for owner in member.__mro__
                 if owner.__module__ == "jxdb" for attribute, value in vars(owner).items()]
        for attribute, value, owner in owned:
            generated = attribute in DATACLASS_MADE and dataclasses.is_dataclass(owner)
            if generated or (attribute.startswith("_") and not attribute.startswith("__")):
                continue
            if isinstance(value, (property, staticmethod)) or inspect.isfunction(value):
                function = value.fget if isinstance(value, property) else value
                if isinstance(function, staticmethod):
                    function = function.__func__
                assert function.__doc__ and function.__doc__.strip(), f"{name}.{attribute}"
                inspect.signature(function)
    put = inspect.signature(jxdb.FolderTree.put)
    assert list(put.parameters)[:3] == ["self", "path", "value"]
    assert put.parameters["mode"].kind is inspect.Parameter.KEYWORD_ONLY
    assert "value" in str(inspect.signature(jxdb.FolderTree.__setitem__))
    assert list(inspect.signature(jxdb.Store).parameters)[:2] == ["path", "name"]


def test_the_package_ships_its_types():
    assert (PACKAGE / "py.typed").exists() and (PACKAGE / "_jxdb.pyi").exists()
    installed = Path(jxdb.__file__).parent
    assert (installed / "py.typed").exists() and (installed / "_jxdb.pyi").exists()


def test_mypy_strict_passes_on_the_package_and_the_typed_example(tmp_path):
    needed("mypy")
    for target in ([str(PACKAGE)], [str(EXAMPLE)]):
        run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir",
                              str(tmp_path / "cache"), *target], capture_output=True, text=True)
        assert run.returncode == 0, run.stdout + run.stderr
    run = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True)
    assert run.returncode == 0 and "jxdb " + jxdb.__version__ in run.stdout, run.stderr


def test_the_wheel_installs_into_a_fresh_environment_and_imports_elsewhere(tmp_path):
    # A copy of the sources, as a fresh clone has them: nothing of this build tree is used.
    source = tmp_path / "source"
    skipped = shutil.ignore_patterns(".git", "build", "build-*", "*.egg-info", "__pycache__",
                                     "bench", "fuzz", "docs")
    shutil.copytree(ROOT, source, ignore=skipped)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "JXDB_WHEEL_BUILD_DIR")}
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(min(4, os.cpu_count() or 1)))
    wheels = tmp_path / "wheels"
    build = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-index",
         "-w", str(wheels), str(source)], capture_output=True, text=True, env=env)
    assert build.returncode == 0, build.stdout[-3000:] + build.stderr[-3000:]
    [wheel] = wheels.glob("jxdb-*.whl")
    assert wheel.name.startswith(f"jxdb-{jxdb.__version__}-")

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True)
    python = venv / "bin" / "python"
    install = subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--no-deps",
                              str(wheel)], capture_output=True, text=True, env=env)
    assert install.returncode == 0, install.stdout + install.stderr
    shutil.rmtree(source)  # the installed package needs nothing of the sources or their build

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    script = ("import jxdb, pathlib\n"
              "with jxdb.FolderTree(pathlib.Path('t.jxdb')) as t:\n"
              "    t['a/b'] = b'wheel'\n"
              "with jxdb.FolderTree('t.jxdb', writable=False) as t:\n"
              "    assert dict(t) == {'a/b': b'wheel'}\n"
              "print(jxdb.__version__, jxdb.__file__)\n")
    run = subprocess.run([str(python), "-c", script], cwd=elsewhere, capture_output=True,
                         text=True, env=env)
    assert run.returncode == 0, run.stderr
    version, location = run.stdout.split()
    assert version == jxdb.__version__
    assert Path(location).is_relative_to(venv)
