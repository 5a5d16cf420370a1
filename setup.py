"""Builds qx5._sdk.latest through the project's CMake build and puts the
extension, with the libtov it loads from its own folder, into the package.

QX5_CMAKE_BUILD_DIR names a build folder to use (configured already, or to
configure); by default build/pip in the checkout."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build_dir = Path(os.environ.get("QX5_CMAKE_BUILD_DIR") or ROOT / "build" / "pip").resolve()
        if not (build_dir / "CMakeCache.txt").exists():
            configure = [
                "cmake", "-S", str(ROOT), "-B", str(build_dir),
                "-DCMAKE_BUILD_TYPE=Release", "-DTOV_BUILD_TESTS=OFF", "-DTOV_BUILD_BENCH=OFF",
                "-DTOV_BUILD_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}",
            ]
            if shutil.which("ninja"):
                configure += ["-G", "Ninja"]
            if shutil.which("ccache"):
                configure.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
            subprocess.run(configure, check=True)
        jobs = str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "qx5_latest", "-j", jobs], check=True)

        stage = Path(self.build_temp).resolve() / "qx5-stage"
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.run(
            ["cmake", "--install", str(build_dir), "--component", "qx5_python", "--prefix", str(stage)], check=True
        )
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        for staged in (stage / "qx5" / "_sdk").iterdir():
            destination = target if staged.name.startswith("latest.") else target.parent / staged.name
            shutil.copy2(staged, destination)


setup(ext_modules=[Extension("qx5._sdk.latest", sources=[])], cmdclass={"build_ext": CMakeBuild})
