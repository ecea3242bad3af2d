#!/usr/bin/env bash
# Spreadsheet uploads at the 16 MiB limit over HTTP: POST /api/devices/import-xls with sheets
# generated here, each just under the limit with its multipart envelope:
#   empty      two headings, then rows <Row></Row> (a device "Unknown #?" each);
#   headings   16,384 headings, then rows with one text cell in column 16,384;
#   index      two headings, then rows <Row><Cell ss:Index="16384"/></Row>;
#   valid      five headings, then rows of a model and a number (every fourth with an address
#              and a port);
#   4 at once  four uploads of the empty-row sheet sent together;
#   large      two headings, then three rows, the second with a "№ прибора" of 15 MiB (once a
#              device document larger than the database takes; now a serial number past 256
#              characters: the file is refused naming its row);
#   longname   two headings, then three rows, the second with a "Наименование" of 7 MiB (a
#              device name past 256 characters: the file is refused naming its row);
#   longnote   three headings, then three rows, the second with a "Примечание" of 7 MiB (a
#              text of the metadata: stored).
# Prints for each the answers (status, time, start of the body), the devices stored and the
# server's peak resident memory growth during it (VmHWM, set back before it).
# Usage: bench/http_xls_import.sh [kind...]   (default: empty headings index valid four)
# Needs python3-pymongo, python3-jwt, curl and a MongoDB (ZAV_BENCH_MONGODB_URI, else the local
# test server of scripts/test-mongodb). The database "zav_bench_xls_import" is dropped.
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(empty headings index valid four)

. bench/start_server.sh
start_server zav_bench_xls_import
uri="${ZAV_BENCH_MONGODB_URI:-$(scripts/test-mongodb shared)}"

/usr/bin/python3 - "$work" <<'PY'
import os, sys
work = sys.argv[1]
limit = 16 * 1024 * 1024 - 1024  # room for the multipart envelope
def cell(text):
    return f'<Cell><Data ss:Type="String">{text}</Data></Cell>'
head = '<?xml version="1.0"?><Workbook xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet"><ss:Worksheet><Table>'
tail = '</Table></ss:Worksheet></Workbook>'
def write(name, first, rows):
    out = [head, first]
    size = len(head.encode()) + len(first.encode()) + len(tail)
    for row in rows:
        b = len(row.encode())
        if size + b > limit:
            break
        out.append(row)
        size += b
    out.append(tail)
    with open(os.path.join(work, name + ".xml"), "w", encoding="utf-8") as f:
        f.write("".join(out))
def repeat(text):
    while True:
        yield text
two = "<Row>" + cell("Наименование") + cell("№ прибора") + "</Row>"
write("empty", two, repeat("<Row></Row>"))
wide = "<Row>" + "".join(cell(f"h{i}") for i in range(16384)) + "</Row>"
write("headings", wide, repeat('<Row><Cell ss:Index="16384"><Data>x</Data></Cell></Row>'))
write("index", two, repeat('<Row><Cell ss:Index="16384"/></Row>'))
five = "<Row>" + cell("Наименование") + cell("№ прибора") + cell("Адрес") + cell("Порт") + cell("Примечание") + "</Row>"
def plain(text):
    return f"<Cell><Data>{text}</Data></Cell>"
def valid():
    models = ["ВКТ-7", "ТВ7", "КМ-5", "Магика"]
    i = 0
    while True:
        row = "<Row>" + plain(models[i % 4]) + plain(str(100000 + i))
        if i % 4 == 0:
            row += plain(f"ул. Мира {i % 300}") + plain(str(4000 + i % 100))
        yield row + "</Row>"
        i += 1
write("valid", five, valid())
with open(os.path.join(work, "large.xml"), "w", encoding="utf-8") as f:
    f.write(head + two + "<Row>" + plain("ТВ7") + plain("1") + "</Row><Row>" + plain("ТВ7") + plain("7" * (15 << 20)) +
            "</Row><Row>" + plain("ТВ7") + plain("3") + "</Row>" + tail)
with open(os.path.join(work, "longname.xml"), "w", encoding="utf-8") as f:
    f.write(head + two + "<Row>" + plain("ТВ7") + plain("1") + "</Row><Row>" + plain("n" * (7 << 20)) + plain("2") +
            "</Row><Row>" + plain("ТВ7") + plain("3") + "</Row>" + tail)
three = "<Row>" + cell("Наименование") + cell("№ прибора") + cell("Примечание") + "</Row>"
with open(os.path.join(work, "longnote.xml"), "w", encoding="utf-8") as f:
    f.write(head + three + "<Row>" + plain("ТВ7") + plain("1") + "</Row><Row>" + plain("ТВ7") + plain("2") +
            plain("n" * (7 << 20)) + "</Row><Row>" + plain("ТВ7") + plain("3") + "</Row>" + tail)
PY
ls -l "$work"/*.xml | awk '{print $5, $9}'

token="$(bench_token devices:import)"

devices() { /usr/bin/python3 -c 'import sys; from pymongo import MongoClient; print(MongoClient(sys.argv[1])["zav_bench_xls_import"]["devices"].count_documents({}))' "$uri"; }
clear_devices() { /usr/bin/python3 -c 'import sys; from pymongo import MongoClient; MongoClient(sys.argv[1])["zav_bench_xls_import"]["devices"].drop()' "$uri"; }
upload() {  # file, tag
  curl -sS -m 900 -o "$work/answer.$2" -w "$2: status %{http_code}, %{time_total} s, " -H "Authorization: Bearer $token" \
    -F "file=@$1;type=text/xml" "$base/api/devices/import-xls" || true
  head -c 160 "$work/answer.$2" | tr '\n' ' '; echo
}
for kind in "${kinds[@]}"; do
  clear_devices
  sleep 1
  before="$(rss)"
  echo 5 >"/proc/$server/clear_refs"
  echo "== $kind"
  if [ "$kind" = four ]; then
    uploads=()
    for i in 1 2 3 4; do upload "$work/empty.xml" "empty#$i" & uploads+=($!); done
    wait "${uploads[@]}"
  else
    upload "$work/$kind.xml" "$kind"
  fi
  echo "$kind: devices stored $(devices); resident before $before kB, peak $(hwm) kB (growth $(( ($(hwm) - before) / 1024 )) MiB), resident after $(rss) kB"
done
clear_devices
