#!/usr/bin/env python3
# Validates a quorvel --json report against its schema (Docs/schemas/) with
# Debian's python3-jsonschema: check-report.py SCHEMA [REPORT|-].
# Prints one line per violation (path: message); exit 1 when there is any.
import json
import sys

from jsonschema import Draft202012Validator


def main():
    if len(sys.argv) not in (2, 3):
        print("usage: check-report.py SCHEMA [REPORT|-]", file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        schema = json.load(f)
    Draft202012Validator.check_schema(schema)
    if len(sys.argv) == 3 and sys.argv[2] != "-":
        with open(sys.argv[2]) as f:
            report = json.load(f)
    else:
        report = json.load(sys.stdin)
    errors = sorted(Draft202012Validator(schema).iter_errors(report), key=lambda e: list(map(str, e.path)))
    for e in errors:
        print("/" + "/".join(map(str, e.path)) + ": " + e.message)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
