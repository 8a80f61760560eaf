"""Build rules for the two native modules.

Both modules are plain C++17 against the CPython C API. They are linked so
that the shared libraries need nothing but the C runtime at load: no C++
exceptions or RTTI, libstdc++/libgcc linked statically and only when used.

VESK_SANITIZE=1 builds them with AddressSanitizer and
UndefinedBehaviorSanitizer instead (for the CI sanitizer pass).
"""
import glob
import os

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

NATIVE_DIR = "native"


def headers(directory):
    return sorted(glob.glob(os.path.join(directory, "**", "*.hpp"), recursive=True))


COMPILE_ARGS = [
    "-std=c++17",
    "-Wall",
    "-Wextra",
    "-fno-exceptions",
    "-fno-rtti",
    "-fvisibility=hidden",
    "-fno-threadsafe-statics",
    # no memcpy/memset calls for plain copy loops: the label module must
    # need no library at all at load
    "-fno-tree-loop-distribute-patterns",
]
LINK_ARGS = ["-Wl,--as-needed"]

if os.environ.get("VESK_SANITIZE") == "1":
    COMPILE_ARGS += [
        "-O1",
        "-g",
        "-fno-omit-frame-pointer",
        "-fsanitize=address,undefined",
        "-fno-sanitize=vptr",
        "-fno-sanitize-recover=undefined",
    ]
    LINK_ARGS += ["-fsanitize=address,undefined"]
else:
    COMPILE_ARGS += ["-O2"]
    LINK_ARGS += ["-static-libstdc++", "-static-libgcc"]


class BuildExt(build_ext):
    def finalize_options(self):
        super().finalize_options()
        # the two modules compile side by side
        if not self.parallel:
            self.parallel = True

    def build_extensions(self):
        # The normal and the sanitizer builds share the build directory but
        # not their flags. A module is built again when the flags of the last
        # build made here differ (or are unknown: the file is written only
        # once every module is built), so that neither installs one the other
        # left "up to date"; with the same flags, the dates decide.
        record = os.path.join(self.build_temp, "vesk-build-flags")
        flags = "\n".join(COMPILE_ARGS + LINK_ARGS) + "\n"
        try:
            with open(record) as file:
                self.force = self.force or file.read() != flags
        except OSError:
            self.force = True
        if self.force and os.path.exists(record):
            os.remove(record)
        # distutils compiles C++ with the C driver and adds -Wstrict-prototypes
        # style C-only flags from the interpreter's build; drop those.
        for flag in ("-Wstrict-prototypes",):
            while flag in self.compiler.compiler_so:
                self.compiler.compiler_so.remove(flag)
        super().build_extensions()
        os.makedirs(self.build_temp, exist_ok=True)
        with open(record, "w") as file:
            file.write(flags)


def native(name, source):
    # One translation unit per module: its source, the headers beside it (and
    # in folders below it) and the shared layer's headers.
    return Extension(
        name,
        sources=[source],
        include_dirs=[NATIVE_DIR],
        depends=headers(NATIVE_DIR) + headers(os.path.dirname(source)),
        language="c++",
        extra_compile_args=COMPILE_ARGS,
        extra_link_args=LINK_ARGS,
    )


setup(
    ext_modules=[
        native("vesk_llms.providers.chatport", "vesk_llms/providers/chatport.cpp"),
        native("vesk_llms.postprocessing.tagsmith", "vesk_llms/postprocessing/tagsmith.cpp"),
    ],
    cmdclass={"build_ext": BuildExt},
)
