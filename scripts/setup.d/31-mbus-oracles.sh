#!/usr/bin/env bash
# Two independent M-Bus decoders that the tests of our M-Bus parsing compare against:
# pyMeterBus (pure Python) and pymbusparser (a binary wheel for CPython 3.11), installed
# pinned for Debian's /usr/bin/python3. Safe to run again.
set -euo pipefail
meterbus=0.8.5
mbusparser=0.5.3
if /usr/bin/python3 - "$meterbus" "$mbusparser" <<'PY' 2>/dev/null; then
import sys
from importlib.metadata import version
sys.exit(version("pymeterbus") != sys.argv[1] or version("pymbusparser") != sys.argv[2])
PY
  exit 0
fi
/usr/bin/python3 -m pip install --quiet --break-system-packages --root-user-action=ignore \
  "pymeterbus==$meterbus" "pymbusparser==$mbusparser"
