#!/usr/bin/env bash
# Chunked bodies whose chunk line or trailer never ends, against the release server at its
# defaults (tools/hostile_client/endless_chunks.py): one connection without a token at full speed
# for each of an endless chunk extension, an endless hex size and an endless trailer, on GET
# /api/status and on POST /api/auth/login (each must end within 5 s of its first body byte, the
# server grown at most 64 MiB); then 1,000 such connections at 10 KB/s each for 30 s (at most
# +256 MiB); then a chunked login with a two-field trailer against the unchunked one, and a 16 MiB
# spreadsheet import sent chunked in 4 KiB chunks, each with a short extension (201).
# With --exact 32 --only-exact, instead: chunk lines of 4,096/4,097 bytes and trailers of
# 16,384/16,385 bytes sent whole, in 1-byte pieces and split at every position, 32 at once (the
# same verdict each time: 200, 400; 200, 431); add --exact-contested --seconds 40 to send them
# beside the 1,000 trickling connections.
# Usage: bench/http_endless_chunks.sh [extra options of endless_chunks.py]
# ZAV_BENCH_SERVER=path runs another binary (a build without the limits grows by gigabytes: give
# it --give-up 2 and fewer --connections).
# Needs python3-jwt and a MongoDB (ZAV_BENCH_MONGODB_URI, else the local test server).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/start_server.sh
server="$(server_binary)"
export ZAV_TEST_MONGODB_URI="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}"
echo "== load $(cut -d' ' -f1 /proc/loadavg)"
/usr/bin/python3 tools/hostile_client/endless_chunks.py "$server" --descriptors 20000 --within 5 \
  --most-growth-mib 64 --connections 1000 --processes 4 --rate 10000 --seconds 30 --many-growth-mib 256 \
  --sheet-mib 16 "$@"
