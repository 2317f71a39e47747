#!/usr/bin/env bash
# Installs what is needed, builds, and shows the agent on a private X server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh >/dev/null
exec /usr/bin/python3 scripts/demo.py "${BUILD_DIR:-build}/vorlet-agent" "${BUILD_DIR:-build}/tests"
