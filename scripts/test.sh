#!/usr/bin/env bash
# The whole test suite on a fresh Debian machine: installs the Debian
# packages the build needs (make included), builds, runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
make test
