#!/usr/bin/python3
"""Writes the table of local times that the scheduler's zone tests compare against.

Python's zoneinfo is the oracle: for each zone and UTC instant it gives the local wall
clock, the weekday (0 = Monday) and the instant at which the local month began, that is the
first instant at which the local clock reads midnight of the 1st or later (a skipped
midnight gives the instant of the jump, a repeated one its first coming).

    make_local_times.py > local_times.tsv
"""
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

UTC = timezone.utc

ZONES = ['UTC', 'Europe/Moscow', 'Europe/Berlin', 'America/Asuncion', 'America/Havana']

# Clock changes of these zones, and instants on either side of them.
EXTRA = [
    '2025-03-30T00:30:00Z', '2025-03-30T01:00:00Z', '2025-03-30T01:30:00Z',
    '2025-10-26T00:30:00Z', '2025-10-26T01:30:00Z', '2025-10-26T02:00:00Z',
    '2023-10-01T03:30:00Z', '2023-10-01T04:00:00Z', '2023-10-01T04:30:00Z',
    '2020-11-01T04:30:00Z', '2020-11-01T05:30:00Z', '2020-03-08T05:00:00Z',
    '2026-02-28T21:00:00Z', '2026-12-31T23:00:00Z',
]


def instants():
    out = []
    for year in (2020, 2023, 2025):
        for month in range(1, 13):
            out.append(datetime(year, month, 15, 12, 0, tzinfo=UTC))
            out.append(datetime(year, month, 1, 3, 0, tzinfo=UTC))
    out += [datetime.fromisoformat(t.replace('Z', '+00:00')) for t in EXTRA]
    return out


def wall(t, zone):
    return t.astimezone(zone).replace(tzinfo=None)


def month_start(t, zone):
    local = wall(t, zone)
    midnight = datetime(local.year, local.month, 1)
    # Within two days of the naive midnight the clock changes at most once: walk by minutes
    # to the first instant whose wall clock has reached midnight, then by seconds.
    start = midnight.replace(tzinfo=UTC) - timedelta(days=1)
    step = start
    while wall(step, zone) < midnight:
        step += timedelta(minutes=1)
    step -= timedelta(minutes=1)
    while wall(step, zone) < midnight:
        step += timedelta(seconds=1)
    return step


def text(t):
    return t.astimezone(UTC).strftime('%Y-%m-%dT%H:%M:%SZ')


def main():
    print('# zone\tutc\tlocal\tweekday\tmonth_start')
    for name in ZONES:
        zone = ZoneInfo(name)
        for t in instants():
            local = wall(t, zone)
            print('\t'.join([name, text(t), local.strftime('%Y-%m-%dT%H:%M:%S'), str(local.weekday()),
                             text(month_start(t, zone))]))


if __name__ == '__main__':
    main()
