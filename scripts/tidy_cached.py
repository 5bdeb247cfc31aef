#!/usr/bin/env python3
"""Runs clang-tidy over a build tree's sources, skipping those it has judged clean before.

A source is skipped when a clean verdict is cached under the key of what clang-tidy would read:
the tool's version, the .clang-tidy file, the source's compile command and the source as Clang
preprocesses it with comments kept (so every header it includes, a header's NOLINT comment
among them, is part of the key). A change to a header therefore reruns every source that includes
it, and a change of configuration or toolchain reruns all of them. Findings are never cached.

Usage: tidy_cached.py BUILD_DIR CACHE_DIR JOBS CLANG_TIDY CLANG REGEX...
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time


def main():
    build, cache, jobs, tidy, clang = sys.argv[1:6]
    regexes = [re.compile(r) for r in sys.argv[6:]]
    root = os.getcwd()
    build = os.path.abspath(build)
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    seen = set()
    units = []
    for e in entries:
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        if path in seen or not any(r.search(path) for r in regexes):
            continue
        seen.add(path)
        units.append((path, e))

    version = subprocess.run([tidy, "--version"], capture_output=True, text=True,
                             check=True).stdout
    with open(os.path.join(root, ".clang-tidy"), "rb") as f:
        config = f.read()
    common = hashlib.sha256(version.encode() + b"\0" + config + b"\0")

    def relative(text):
        # Keys do not depend on where the clone and its tree are, so clones share them.
        return text.replace(build, "@BUILD@").replace(root, "@ROOT@")

    def key(path, e):
        args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        pre, skip = [clang], False
        for a in args[1:]:
            if skip:
                skip = False
                continue
            if a == "-o":
                skip = True
                continue
            if a == "-c" or a.startswith("-o") and len(a) > 2:
                continue
            pre.append(a)
        pre += ["-E", "-C", "-Wno-everything"]
        out = subprocess.run(pre, cwd=e["directory"], capture_output=True, check=False)
        if out.returncode != 0:
            return None  # clang-tidy will say what is wrong
        h = common.copy()
        h.update(relative(shlex.join(pre)).encode() + b"\0")
        h.update(relative(out.stdout.decode("utf-8", "surrogateescape")).encode(
            "utf-8", "surrogateescape"))
        return h.hexdigest()

    def judge(unit):
        path, e = unit
        k = key(path, e)
        if k and os.path.exists(os.path.join(cache, k)):
            return path, True, None, ""
        # Compiler warnings are the builds' to judge (each with its own compiler and -Werror);
        # a newer clang than the builds' warns about libstdc++ 12's own internals.
        r = subprocess.run([tidy, "-p", build, "--quiet", "--extra-arg=-Wno-error", path],
                           capture_output=True, text=True)
        clean = r.returncode == 0 and "warning:" not in r.stdout and "error:" not in r.stdout
        if clean and k:
            with open(os.path.join(cache, k), "w") as f:
                f.write(relative(path) + "\n")
        return path, False, clean, r.stdout + r.stderr

    t0 = time.monotonic()
    cached = judged = 0
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=int(jobs)) as pool:
        for path, hit, clean, output in pool.map(judge, units):
            if hit:
                cached += 1
                continue
            judged += 1
            if not clean:
                failed.append(os.path.relpath(path, root))
                # clang-tidy's count of warnings in headers it did not show is noise.
                lines = [l for l in output.splitlines()
                         if not re.match(r"^\d+ warnings? (and \d+ errors? )?generated\.$", l)]
                print("\n".join(lines), flush=True)
    print(f"tidy: {len(units)} sources, {judged} judged, {cached} clean as before (cache "
          f"{cache}), {time.monotonic() - t0:.0f} s")
    if failed:
        print("tidy: findings in " + " ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
