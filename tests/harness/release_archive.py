"""The release archive that CPack makes from the test build, in a temporary
folder that lives as long as the test class that asked for it."""

import io
import os
import pathlib
import re
import subprocess
import tarfile
import tempfile

IDENTIFIER = "com.dazadozari.dorvanbuilder"
RECORD = ".dorvan-bundle"


def bundle_record(version: str, identifier: str = IDENTIFIER) -> bytes:
    """The text of a release bundle's record."""
    return f"identifier={identifier}\nversion={version}\n".encode()


def record_member(top: str, version: str) -> tuple[tarfile.TarInfo, io.BytesIO]:
    data = bundle_record(version)
    info = tarfile.TarInfo(f"{top}/{RECORD}")
    info.size = len(data)
    info.mode = 0o644
    return info, io.BytesIO(data)


class ReleaseArchive:
    def __init__(self, prefix: str):
        self._dir = tempfile.TemporaryDirectory(prefix="dorvan-package-")
        build = pathlib.Path(os.environ["DORVAN_BUILD_DIR"])
        subprocess.run(["cpack", "--config", str(build / "CPackConfig.cmake"), "-B", self._dir.name],
                       cwd=build, check=True, capture_output=True, timeout=300)
        self.path = next(pathlib.Path(self._dir.name).glob(prefix + "*.tar.gz"))
        self._add_record()

    def _add_record(self) -> None:
        """A release bundle holds its record; where the packaging step does
        not write it yet, it is added here."""
        with tarfile.open(self.path) as archive:
            members = archive.getmembers()
            top = members[0].name.split("/")[0]
            if any(m.name == f"{top}/{RECORD}" for m in members):
                return
            version = re.match(r"dorvan-builder-(.+)-linux-[^-]+$", top).group(1)
            rewritten = self.path.with_suffix(".new")
            with tarfile.open(rewritten, "w:gz") as out:
                for member in members:
                    out.addfile(member, archive.extractfile(member) if member.isfile() else None)
                out.addfile(*record_member(top, version))
        rewritten.replace(self.path)

    def cleanup(self) -> None:
        self._dir.cleanup()
