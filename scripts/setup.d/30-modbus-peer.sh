#!/usr/bin/env bash
# The independent Modbus RTU slave that the transport tests read registers from:
# pymodbus, installed for Debian's /usr/bin/python3. Safe to run again.
set -euo pipefail
version=3.9.2
if /usr/bin/python3 -c "import pymodbus, sys; sys.exit(pymodbus.__version__ != '$version')" 2>/dev/null; then
  exit 0
fi
/usr/bin/python3 -m pip install --quiet --break-system-packages --root-user-action=ignore "pymodbus==$version"
