#!/usr/bin/env python3
"""Fails every call a tdnsim run reaches, one at a time, and checks how each run ends.

A first run with --list-calls names every call of the simulated machine that the run reaches
(GPU driver entries, kernel thunks, runtime callbacks, the stand-in's services) and how often.
Each of those calls is then failed in its own run at every occurrence (a call made more often
than --most times at that many occurrences spread evenly, its first, middle and last among
them), and every run must end in one of two ways:
  - success: exit 0 with every frame presented ("frames: M of M") and the image written;
  - a clean failure: a non-zero exit with one line on stderr, "tdnsim: <why>".
Anything else is a fault: a sanitizer report (LeakSanitizer among them), a crash, a run that
does not end within the time limit (a hang), driver objects or allocations the run left alive,
a success that presented fewer frames than asked, a failure without a reason or with more than
one line, or a rule the run never met.

How often a call is made can depend on timing (a query polled until the worker threads have
run, a rename reused only once the GPUs are done with it), so the calls are listed by several
runs (--listings) and only the occurrences every listing run reached are failed. A failing run
that still made fewer such calls than the occurrence it was to fail ran without any failure:
it is counted as not reached, not as a fault (a rule the run passed without firing is one).

usage: sweep.py --tdnsim PATH --name NAME --frames M [--jobs N] [--most K] [--listings L] [--timeout S]
       -- TDNSIM ARGS
"""

import argparse
import collections
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import threading

SANITIZER = re.compile(r"(ERROR: (Address|Leak|Thread|Memory)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer)")
REACHED = re.compile(r"^  (\w+):(\S+) (\d+)$")
FRAMES = re.compile(r"frames: (\d+) of (\d+)")
MADE = re.compile(r"the run made (no|\d+) such call")


def occurrences(count, most):
    """The occurrences (skips) to fail of a call made `count` times: every one, or `most` of
    them spread evenly, the first, middle and last among them."""
    if count <= most:
        return list(range(count))
    picks = {0, count // 2, count - 1}
    picks.update((count - 1) * i // (most - 1) for i in range(most))
    return sorted(picks)


def reached_calls(out):
    """{(family, name): count} from the lines --list-calls prints."""
    calls = {}
    for line in out.splitlines():
        m = REACHED.match(line)
        if m:
            calls[(m.group(1), m.group(2))] = int(m.group(3))
    return calls


def plan(listings, most):
    """The runs to make from the calls several listing runs reached: (cases, counts, varying),
    cases as (family, name, skip) over the occurrences every listing reached, counts the fewest
    made of each call, varying the calls whose count differed between the listings."""
    names = sorted(set().union(*listings)) if listings else []
    counts = {n: min(calls.get(n, 0) for calls in listings) for n in names}
    varying = {n for n in names if len({calls.get(n, 0) for calls in listings}) > 1}
    cases = [(family, name, skip) for (family, name) in names for skip in occurrences(counts[(family, name)], most)]
    return cases, counts, varying


def environment():
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0"
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    return env


def run(tdnsim, args, out_dir, extra, timeout):
    png = os.path.join(out_dir, "frame-%d.png" % threading.get_ident())
    command = [tdnsim] + args + extra + ["--out", png]
    try:
        p = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=environment(),
                           errors="replace")
        return command, p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        err = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        return command, None, out, err


def judge(rc, out, err, frames):
    """('success' | 'clean failure', None) or (kind of fault, detail)."""
    if rc is None:
        return "hang", "no end within the time limit"
    if SANITIZER.search(err):
        kind = "leak" if "LeakSanitizer" in err else "sanitizer report"
        return kind, next(line for line in err.splitlines() if SANITIZER.search(line))
    if rc < 0:
        return "crash", "signal %d" % -rc
    lines = [line for line in err.splitlines() if line.strip()]
    if "left alive at the end" in err:
        return "leak", lines[-1] if lines else "left alive"
    if rc == 0:
        m = FRAMES.search(out)
        if not m or m.group(1) != m.group(2) or int(m.group(2)) != frames or "wrote " not in out:
            return "false success", (m.group(0) if m else "no frame count") + " with exit 0"
        return "success", None
    if len(lines) != 1 or not lines[0].startswith("tdnsim: "):
        return "unclear failure", "exit %d with %d lines on stderr: %s" % (rc, len(lines), " | ".join(lines[:3]))
    if "never failed" in lines[0] or "no such call" in lines[0]:
        return "rule not met", lines[0]
    return "clean failure", None


def unreached(detail, skip):
    """Whether an unmet rule's run made no more such calls than the `skip` before the one it
    was to fail (it then ran without a failure); False when the reason names no count."""
    m = MADE.search(detail or "")
    if not m:
        return False
    made = 0 if m.group(1) == "no" else int(m.group(1))
    return made <= skip


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tdnsim", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--frames", type=int, required=True)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--most", type=int, default=32)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--listings", type=int, default=3)
    parser.add_argument("args", nargs=argparse.REMAINDER)
    o = parser.parse_args()
    args = o.args[1:] if o.args[:1] == ["--"] else o.args

    with tempfile.TemporaryDirectory(prefix="tdn-sweep-") as work:
        listings = []
        base = None
        for _ in range(max(1, o.listings)):
            command, rc, out, err = run(o.tdnsim, args, work, ["--list-calls"], o.timeout)
            kind, detail = judge(rc, out, err, o.frames)
            if kind not in ("success", "clean failure") or base not in (None, kind):
                print("%s: the run without failures ends in a %s: %s\n  %s" % (o.name, kind, detail or "(not as before)",
                                                                              " ".join(command)))
                return 1
            base = kind
            listings.append(reached_calls(out))
        if not any(listings):
            print("%s: the run names no calls (--list-calls)" % o.name)
            return 1
        cases, counts, varying = plan(listings, max(3, o.most))
        outcomes = collections.Counter()
        per_family = collections.defaultdict(lambda: [0, 0])  # calls, runs
        for family, _ in counts:
            per_family[family][0] += 1
        faults = []

        def one(case):
            family, name, skip = case
            return case, run(o.tdnsim, args, work, ["--fail", "%s:%s:%d" % (family, name, skip)], o.timeout)

        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, o.jobs)) as pool:
            for (family, name, skip), (command, rc, out, err) in pool.map(one, cases):
                kind, detail = judge(rc, out, err, o.frames)
                if kind == "rule not met" and unreached(detail, skip):
                    kind, detail = "not reached", None
                outcomes[kind] += 1
                per_family[family][1] += 1
                if detail is not None:
                    faults.append("%s at %s:%s:%d: %s\n    %s" % (kind, family, name, skip, detail, " ".join(command)))

    print("sweep %s: %d runs over %d calls; without failures: %s" % (o.name, len(cases), len(counts), base))
    if varying:
        print("  counts differing between %d listing runs: %s" % (len(listings), ", ".join(
            "%s:%s %s" % (f, n, "..".join(str(c) for c in sorted({calls.get((f, n), 0) for calls in listings})))
            for f, n in sorted(varying))))
    if varying or outcomes["not reached"]:
        print("  occurrences a failing run did not reach: %d" % outcomes["not reached"])
    for family in sorted(per_family):
        calls, runs = per_family[family]
        print("  %-6s %3d calls swept in %3d runs" % (family, calls, runs))
    print("  clean failures %d, successes %d" % (outcomes["clean failure"], outcomes["success"]))
    kinds = [("sanitizer report", "sanitizer reports"), ("crash", "crashes"), ("hang", "hangs"), ("leak", "leaks"),
             ("false success", "false successes"), ("unclear failure", "unclear failures"),
             ("rule not met", "rules not met")]
    print("  " + ", ".join("%s %d" % (plural, outcomes[k]) for k, plural in kinds))
    for f in faults:
        print("FAULT " + f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
