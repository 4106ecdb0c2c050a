#!/usr/bin/env bash
# Installs the test client's npm packages (package-lock.json) into tests/mcp/node_modules unless they are already there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
# One installer at a time: several builds may run their tests at once.
exec 9>"$here/.npm-install.lock"
flock 9
if [[ -f node_modules/.package-lock.json && node_modules/.package-lock.json -nt package-lock.json &&
      -f node_modules/@modelcontextprotocol/sdk/package.json ]]; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
