#!/usr/bin/env python3
"""Sorts the ThreadSanitizer reports of a test log: a report is ours when a
frame of its racing accesses (the stacks before its location, mutexes and
threads) is in our code (qv::); the others race inside Qt's own threads.

  tsan_reports.py ours|qt <log>   prints how many reports are ours / Qt's
  tsan_reports.py first <log>     prints the first report of ours (exit 1 if none)
"""
import sys


def reports(text):
    out = []
    for block in text.split("WARNING: ThreadSanitizer")[1:]:
        out.append("WARNING: ThreadSanitizer" + block.split("\n==================")[0])
    return out


def is_ours(report):
    for line in report.splitlines():
        stripped = line.lstrip()
        # The block's allocation, the mutexes and the threads' creation come
        # after the racing accesses and name our tests, not the race.
        if stripped.startswith(("Location is", "Mutex ", "Thread T")):
            break
        if stripped.startswith("#") and "qv::" in line:
            return True
    return False


def main():
    what, path = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8", errors="replace") as log:
        found = reports(log.read())
    ours = [r for r in found if is_ours(r)]
    if what == "ours":
        print(len(ours))
    elif what == "qt":
        print(len(found) - len(ours))
    elif what == "first":
        if not ours:
            return 1
        print(ours[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
