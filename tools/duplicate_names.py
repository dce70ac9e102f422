#!/usr/bin/env python3
"""Lists every name that is defined in two or more source files.

A reader who meets a helper under a name they already know expects the same
helper; two definitions of one name in different files (each in a file's
anonymous namespace, say) break that. This finds them among the program's,
the fuzz targets' and the benchmarks' sources, that is every *.cc and *.h
outside test/ and outside the *_test.cc files. The fuzz targets count: they
are read beside the code they drive and use its names.

What counts: functions and types (class, struct, union, enum, alias), by
their bare name whatever namespace they are in. Members of different classes
(`size` of two unrelated classes) may share a name; a name defined in two
files as a free function or type, or as a free function or type in one file
and a member in another, may not, nor may the same class's member be defined
in two files (a class written twice). Overloads within one file are one
definition. `main` (one per program), libFuzzer's entry points (one per fuzz
target), constructors and destructors (their class's) and operators (one per
type they are written for) are left out.

Names listed in the allow-list file (one per line, "#" starts a comment) are
reported but do not fail the check; an entry that is no longer defined twice
is reported as stale, without failing: it is for whoever lands the rename to
take out.

Usage: duplicate_names.py [--allow FILE] [--ctags PROGRAM] [SOURCE_DIR]
Exits 1 when a name outside the allow-list is defined in two files, 2 when
ctags cannot be run. Needs Universal Ctags (for its JSON output).
"""

import argparse
import collections
import json
import os
import subprocess
import sys

SKIPPED_DIRS = {"build", "test", ".git"}
ENTRY_POINTS = {"main", "LLVMFuzzerTestOneInput", "LLVMFuzzerInitialize"}
TYPE_KINDS = {"class", "struct", "union", "enum", "typedef"}
CLASS_SCOPES = {"class", "struct", "union"}


def source_files(root):
    for directory, subdirs, files in os.walk(root):
        subdirs[:] = sorted(d for d in subdirs if d not in SKIPPED_DIRS and not d.startswith("."))
        for name in sorted(files):
            if name.endswith((".cc", ".h")) and not name.endswith("_test.cc"):
                yield os.path.relpath(os.path.join(directory, name), root)


def tags(ctags, root, files):
    command = [ctags, "--output-format=json", "--languages=C++", "--langmap=C++:+.h",
               "--c++-kinds=fcsugt", "--fields=+KZs", "--extras=+F", "-f", "-", "-L", "-"]
    try:
        result = subprocess.run(command, cwd=root, input="\n".join(files), capture_output=True,
                                text=True, check=True)
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"duplicate_names: cannot run ctags: {error}", file=sys.stderr)
        sys.exit(2)
    for line in result.stdout.splitlines():
        if line.startswith("{"):
            yield json.loads(line)


def owner_name(scope):
    """The innermost named part of a scope: anonymous namespaces are dropped."""
    parts = [p for p in scope.split("::") if not p.startswith("__anon")]
    return parts[-1] if parts else ""


def definition(tag):
    """(name, owning class or None) of a definition, or None for one left out."""
    name = tag["name"]
    kind = tag.get("kind")
    if kind not in TYPE_KINDS and kind != "function":
        return None
    if name.startswith("operator") or name.startswith("__anon"):
        return None
    # A member defined outside its class comes with "Class" as a scope of
    # the kind function's owner has; anything but a namespace owns it.
    if tag.get("scopeKind") not in (None, "namespace"):
        owner = owner_name(tag["scope"])
        # A constructor or destructor is its class's, already counted.
        return None if name.lstrip("~") == owner else (name, owner)
    if name in ENTRY_POINTS:
        return None
    return name, None


def is_duplicate(definitions):
    """Whether one name's definitions, (owner, file) pairs, mean two things.

    Methods of different classes (`size`, say) are not; a name defined in two
    files as the same function, type or member is, and so is a free function
    or type whose name is also defined elsewhere, as a member or not.
    """
    files = {path for _, path in definitions}
    if len(files) < 2:
        return False
    by_owner = collections.defaultdict(set)
    for owner, path in definitions:
        by_owner[owner].add(path)
    return None in by_owner or any(len(paths) > 1 for paths in by_owner.values())


def describe(name, definitions):
    places = sorted({path if owner is None else f"{path} ({owner}::{name})" for owner, path in definitions})
    return f"{name}: {', '.join(places)}"


def read_allowed(path):
    if path is None:
        return set()
    with open(path, encoding="utf-8") as allowed:
        return {line.split("#", 1)[0].strip() for line in allowed} - {""}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--allow", help="file of names that may still be defined twice")
    parser.add_argument("--ctags", default="ctags", help="the Universal Ctags program")
    parser.add_argument("root", nargs="?", default=os.path.join(os.path.dirname(__file__), ".."))
    arguments = parser.parse_args()
    root = os.path.abspath(arguments.root)
    allowed = read_allowed(arguments.allow)

    definitions = collections.defaultdict(set)
    for tag in tags(arguments.ctags, root, list(source_files(root))):
        found = definition(tag)
        if found is not None:
            name, owner = found
            definitions[name].add((owner, tag["path"]))

    failed = False
    for name in sorted(definitions):
        if not is_duplicate(definitions[name]):
            continue
        allowed_here = name in allowed
        failed |= not allowed_here
        print(describe(name, definitions[name]) + (" (allowed)" if allowed_here else ""))
    for name in sorted(allowed):
        if not is_duplicate(definitions.get(name, set())):
            print(f"{name}: no longer defined twice; remove it from the allow-list")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
