"""The developer documents against the tree they describe: every repository
path that docs/DEVELOPING.md and the README name exists, and every text that
the table of texts kept exactly lists stands, to the letter, in the file or
folder named beside it (marked "kept exactly" where C++ defines it)."""

from __future__ import annotations

import re
from pathlib import Path
from typing import List, Tuple

import pytest

ROOT = Path(__file__).resolve().parents[2]
DEVELOPING = ROOT / "docs" / "DEVELOPING.md"
DOCUMENTS = [DEVELOPING, ROOT / "docs" / "STYLE.md", ROOT / "README.md"]
TOP_FOLDERS = "tov|src|tests|scripts|examples|bench|cmake|docs"
SOURCE_SUFFIXES = {".c", ".h", ".cpp", ".py"}


def named_paths(document: Path) -> List[str]:
    """Repository paths in backticks; patterns such as tov/<subsystem>/ are not paths."""
    found = re.findall(rf"`((?:{TOP_FOLDERS})/[^`\s]*)`", document.read_text())
    return sorted({p for p in found if not re.search(r"[<>*]", p)})


def kept_texts() -> List[Tuple[str, str]]:
    """(text, file or folder) of each row of the table of texts kept exactly."""
    rows = re.findall(r'^\| "(.+?)" \| `([^`]+)` \|', DEVELOPING.read_text(), re.M)
    assert rows, "docs/DEVELOPING.md has no table of texts kept exactly"
    return rows


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda p: p.name)
def test_named_paths_exist(document: Path) -> None:
    # A program of examples/ is named after its source.
    missing = [p for p in named_paths(document) if not (ROOT / p).exists() and not (ROOT / f"{p}.cpp").exists()]
    assert not missing, f"{document.name} names paths that do not exist: {missing}"


def test_markdown_links_resolve() -> None:
    for document in DOCUMENTS:
        for target in re.findall(r"\]\(([^)#:]+)\)", document.read_text()):
            assert (document.parent / target).exists(), f"{document.name} links to missing {target}"


@pytest.mark.parametrize("text, where", kept_texts(), ids=lambda v: v[:48])
def test_kept_texts_stand_where_named(text: str, where: str) -> None:
    place = ROOT / where
    files = [place] if place.is_file() else [p for p in place.rglob("*") if p.suffix in SOURCE_SUFFIXES]
    holders = [f for f in files if text in f.read_text(errors="replace")]
    assert holders, f'"{text}" is not in {where}'
    for source in holders:
        if source.suffix not in {".cpp", ".h"}:
            continue
        lines = source.read_text().splitlines()
        for at, line in enumerate(lines):
            if text in line:
                # The mark stands in the text's own paragraph: up to the blank line above.
                first = at
                while first > 0 and lines[first - 1].strip():
                    first -= 1
                paragraph = "\n".join(lines[first : at + 1]).lower()
                assert "kept exactly" in paragraph, f'{source.relative_to(ROOT)}:{at + 1}: "{text}" is not marked'
