#!/usr/bin/env bash
# Runs one of the MCP SDK client tests against talvane-mcp; installs the SDK into this folder first when it is missing.
# Usage: run_sdk_client_test.sh TALVANE_MCP [SCRIPT] (default sdk_client_test.mjs)
# Exits 77 (skipped) when Node.js is absent or the npm packages cannot be installed (no network).
set -uo pipefail
binary=${1:?usage: run_sdk_client_test.sh TALVANE_MCP [SCRIPT]}
script=${2:-sdk_client_test.mjs}
here=$(cd "$(dirname "$0")" && pwd)

command -v node >/dev/null && command -v npm >/dev/null || { echo "node or npm is not installed; skipped"; exit 77; }
"$here/install_sdk.sh" || { echo "the MCP SDK could not be installed; skipped"; exit 77; }
exec node "$here/$script" "$binary"
