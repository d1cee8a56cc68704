#!/usr/bin/env python3
"""Sums JUnit XML test reports (ctest --output-junit, gtest --gtest_output=xml)
into passed, failed and skipped, one line per report and one total line.

Exit status 1 when a report is missing or unreadable, when any test failed
or was skipped (no test is expected to skip on Linux or under Wine), or when
a report holds no test at all.

Usage: summary.py LABEL=REPORT.xml ...
"""
import sys
import xml.etree.ElementTree as ET


def outcome(case):
    if case.find("failure") is not None or case.find("error") is not None:
        return "failed"
    if (case.find("skipped") is not None or case.get("status") in ("notrun", "disabled")
            or case.get("result") in ("skipped", "suppressed")):
        return "skipped"
    return "passed"


def main(args):
    total = {"passed": 0, "failed": 0, "skipped": 0}
    ok = True
    for arg in args:
        label, _, path = arg.partition("=")
        try:
            cases = ET.parse(path).getroot().iter("testcase")
        except (OSError, ET.ParseError) as error:
            print(f"ci: {label}: no report ({error})")
            ok = False
            continue
        counts = {"passed": 0, "failed": 0, "skipped": 0}
        for case in cases:
            result = outcome(case)
            counts[result] += 1
            if result != "passed":
                name = case.get("name")
                if case.get("classname") and case.get("classname") != name:
                    name = f"{case.get('classname')}.{name}"
                print(f"ci: {label}: {result}: {name}")
        if sum(counts.values()) == 0:
            print(f"ci: {label}: the report holds no test")
            ok = False
        print(f"ci: {label}: {counts['passed']} passed, {counts['failed']} failed, "
              f"{counts['skipped']} skipped")
        for key in total:
            total[key] += counts[key]
    ok = ok and total["failed"] == 0 and total["skipped"] == 0
    print(f"ci: {total['passed']} passed, {total['failed']} failed, {total['skipped']} skipped"
          + ("" if ok else " -- FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
