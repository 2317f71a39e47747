#!/usr/bin/env bash
# Checks the locking rules written into the code (GUARDED_BY, REQUIRES, ...)
# with clang's thread-safety analysis: every translation unit of the build is
# compiled by clang for analysis only (-fsyntax-only), and any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-thread-safety}
command -v clang++ >/dev/null || { echo "thread-safety: clang++ is missing" >&2; exit 1; }
# Configuring is enough: only its list of compile commands is used.
cmake -S . -B "$BUILD_DIR" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
python3 - "$BUILD_DIR/compile_commands.json" <<'PY' | xargs -0 -P"$(nproc)" -n1 bash -c || { echo "thread-safety: findings above" >&2; exit 1; }
import json, shlex, sys
for entry in json.load(open(sys.argv[1])):
    if not entry["file"].endswith(".cpp"):
        continue
    args = shlex.split(entry["command"])[1:]
    # Drop the output and the other warnings; keep includes, defines and the
    # language standard.
    kept, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a in ("-c", "-Wall", "-Wextra"):
            continue
        kept.append(a)
    # Only the analysis speaks: other warnings are the regular build's business.
    cmd = ["cd", shlex.quote(entry["directory"]), "&&", "clang++", "-fsyntax-only",
           "-Wno-everything", "-Wthread-safety", "-Werror=thread-safety",
           "-Wno-unknown-warning-option"] + [shlex.quote(a) for a in kept if a != entry["file"]] + [shlex.quote(entry["file"])]
    sys.stdout.write(" ".join(cmd) + "\0")
PY
echo "thread-safety: no findings"
