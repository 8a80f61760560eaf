"""What the installed distribution holds."""
import importlib.metadata
from pathlib import PurePosixPath


def test_the_installed_package_holds_built_modules_stubs_and_no_sources():
    files = [PurePosixPath(str(f)) for f in importlib.metadata.files("vesk_llms")]
    package = [f for f in files if f.parts[0] == "vesk_llms" and "__pycache__" not in f.parts]
    names = {f.as_posix() for f in package}
    assert {"vesk_llms/py.typed", "vesk_llms/providers/chatport.pyi",
            "vesk_llms/postprocessing/tagsmith.pyi"} <= names
    built = {f.parent.as_posix() + "/" + f.name.split(".")[0] for f in package if f.suffix == ".so"}
    assert built == {"vesk_llms/providers/chatport", "vesk_llms/postprocessing/tagsmith"}
    sources = sorted(n for n in names if n.endswith((".cpp", ".hpp", ".h")))
    assert sources == []
