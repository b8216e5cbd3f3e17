#!/usr/bin/env bash
# The end-to-end example on a fresh Debian machine: installs the Debian
# packages the build needs (make included), builds, runs examples/demo.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
make demo
