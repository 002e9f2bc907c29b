#!/usr/bin/env python3
"""Sorts the ThreadSanitizer reports of a test log. A report is ours when one
of its two racing accesses is made by our code: the access's first frame
outside the sanitizer's runtime is in the test program itself, not in a shared
library. Qt is not instrumented, so two accesses made inside Qt (its pooled
threads, its own locked caches reached from our calls) race there as far as
the sanitizer can see, and are Qt's.

  tsan_reports.py ours|qt <log>   prints how many reports are ours / Qt's
  tsan_reports.py first <log>     prints the first report of ours (exit 1 if none)
"""
import re
import sys

ACCESS = re.compile(r"^\s*(Previous )?(read|write|atomic read|atomic write)\b.* by ", re.IGNORECASE)
MODULE = re.compile(r"\(([^()+]+)\+0x[0-9a-f]+\)\s*$")


def reports(text):
    out = []
    for block in text.split("WARNING: ThreadSanitizer")[1:]:
        out.append("WARNING: ThreadSanitizer" + block.split("\n==================")[0])
    return out


def access_is_ours(frames):
    for frame in frames:
        module = MODULE.search(frame)
        name = module.group(1) if module else ""
        if "libtsan" in name or "sanitizer_common" in frame or "libsanitizer" in frame:
            continue  # the runtime's interceptors (malloc, memmove, ...)
        return bool(module) and ".so" not in name
    return False


def is_ours(report):
    stacks, current = [], None
    for line in report.splitlines():
        if ACCESS.match(line):
            current = []
            stacks.append(current)
        elif line.strip().startswith("#") and current is not None:
            current.append(line)
        elif not line.strip():
            current = None
    return any(access_is_ours(frames) for frames in stacks)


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
