#!/usr/bin/env bash
# The second, independent WebSocket client of the live-channel tests: the npm package ws,
# at the version pinned in tools/ws_node/package-lock.json (npm, and with it Node.js, from
# Debian when the machine has none). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/../../tools/ws_node"
# The tests run /usr/bin/node: a Node.js elsewhere on the PATH does not stand for it.
if [ -x /usr/bin/node ] &&
   /usr/bin/node -e "process.exit(require('ws/package.json').version === '8.18.0' ? 0 : 1)" 2>/dev/null; then
  exit 0
fi
{ [ -x /usr/bin/node ] && command -v npm >/dev/null 2>&1; } || ../../scripts/setup.d/apt-install nodejs npm
npm ci --ignore-scripts --no-audit --no-fund --silent
