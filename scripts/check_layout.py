#!/usr/bin/env python3
"""README's layout table against the tree: every folder (three levels down)
is named, and every folder named is there.

A folder is named by a row of its own (`sim/`, `tests/unit/`), or by the row
of a folder above it that mentions it in backticks (`core/`, `Inc/chip/`,
`calendar`). Folders are those git tracks files in (or, outside a checkout,
every folder but build/ and hidden ones other than .ci/).
    scripts/check_layout.py [README]
"""
import os
import re
import subprocess
import sys

DEPTH = 3


def tree_folders(root):
    try:
        files = subprocess.run(["git", "-C", root, "ls-files"], check=True, capture_output=True,
                               text=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        files = []
        for top, dirs, names in os.walk(root):
            dirs[:] = [d for d in dirs if d != "build" and (not d.startswith(".") or d == ".ci")]
            files += [os.path.relpath(os.path.join(top, n), root) for n in names]
    folders = set()
    for f in files:
        parts = f.split("/")[:-1]
        for n in range(1, min(len(parts), DEPTH) + 1):
            folders.add("/".join(parts[:n]))
    return folders


def layout_rows(readme):
    text = open(readme, encoding="utf-8").read()
    m = re.search(r"^## Layout\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    if not m:
        sys.exit(f"{readme}: no '## Layout' section")
    rows = []
    for line in m.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 2 or not line.startswith("|") or set(cells[0]) <= set("-: "):
            continue
        paths = [p.rstrip("/") for p in re.findall(r"`([^`]+/)`", cells[0])]
        named = re.findall(r"`([^`]+)`", " ".join(cells[1:]))
        if paths:
            rows.append((paths, named))
    return rows


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    readme = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "README.md")
    folders = tree_folders(root)
    rows = layout_rows(readme)
    problems = []
    own = {p for paths, _ in rows for p in paths}
    for p in sorted(own - folders):
        problems.append(f"the layout table names {p}/, which is not in the tree")

    def named(folder):
        if folder in own:
            return True
        parent, name = folder.rsplit("/", 1) if "/" in folder else ("", folder)
        if not parent:
            return any(p.startswith(folder + "/") for p in own)
        for paths, mentions in rows:
            if parent in paths and any(m.rstrip("/") == name or m.startswith(name + "/") for m in mentions):
                return True
        return named(parent) and any(p.startswith(folder + "/") for p in own)

    for f in sorted(folders):
        if not named(f):
            problems.append(f"the layout table does not name {f}/")
    for p in problems:
        print(f"{os.path.relpath(readme)}: {p}")
    if problems:
        return 1
    print(f"layout: {len(folders)} folders, each named in the table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
