"""The release archive that CPack makes from the test build, in a temporary
folder that lives as long as the test class that asked for it."""

import os
import pathlib
import subprocess
import tempfile


class ReleaseArchive:
    def __init__(self, prefix: str):
        self._dir = tempfile.TemporaryDirectory(prefix="dorvan-package-")
        build = pathlib.Path(os.environ["DORVAN_BUILD_DIR"])
        subprocess.run(["cpack", "--config", str(build / "CPackConfig.cmake"), "-B", self._dir.name],
                       cwd=build, check=True, capture_output=True, timeout=300)
        self.path = next(pathlib.Path(self._dir.name).glob(prefix + "*.tar.gz"))

    def cleanup(self) -> None:
        self._dir.cleanup()
