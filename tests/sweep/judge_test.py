#!/usr/bin/env python3
"""How the sweep judges the end of one run: each kind of fault is told apart, and only a full
success or a one-line reason passes."""

import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing is written beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sweep  # noqa: E402

DONE = "adapter: pass-through, frames: 2 of 2, calls per GPU: GPU 0 80\nwrote x.png (256x192)\n"


class Judge(unittest.TestCase):
    def test_each_ending_is_named(self):
        cases = [
            # (exit code, stdout, stderr, verdict)
            (0, DONE, "", "success"),
            (1, "frames: 0 of 2", "tdnsim: Create failed with 0x80004005\n", "clean failure"),
            (None, "", "", "hang"),
            (-11, "", "", "crash"),
            (1, "", "==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x6\n", "sanitizer report"),
            (23, DONE, "==1==ERROR: LeakSanitizer: detected memory leaks\n", "leak"),
            (1, "", "/x.cpp:3:5: runtime error: signed integer overflow\n", "sanitizer report"),
            (1, "", "tdnsim: Destroy failed with 0x80004005; left alive at the end: 1 driver allocations\n", "leak"),
            (0, DONE.replace("2 of 2", "1 of 2"), "", "false success"),
            (0, "adapter: none, frames: 2 of 2\n", "", "false success"),  # no image written
            (0, DONE.replace("2 of 2", "3 of 3"), "", "false success"),  # not the frames asked
            (1, "", "", "unclear failure"),
            (1, "", "tdnsim: Start failed\nsomething else\n", "unclear failure"),
            (1, "", "Start failed\n", "unclear failure"),
            (2, "", "tdnsim: --fail gpu:Draw never failed: the run made 2 such calls\n", "rule not met"),
        ]
        for rc, out, err, verdict in cases:
            with self.subTest(rc=rc, err=err, out=out):
                self.assertEqual(sweep.judge(rc, out, err, 2)[0], verdict)

    def test_occurrences_cover_first_middle_and_last(self):
        self.assertEqual(sweep.occurrences(3, 32), [0, 1, 2])
        picks = sweep.occurrences(1000, 8)
        self.assertTrue({0, 500, 999} <= set(picks))
        self.assertLessEqual(len(picks), 10)
        self.assertEqual(picks, sorted(set(picks)))

    def test_plan_fails_only_what_every_listing_reached(self):
        listings = [
            {("gpu", "Draw"): 4, ("win32", "TlsSetValue"): 60, ("gpu", "Open"): 1},
            {("gpu", "Draw"): 4, ("win32", "TlsSetValue"): 2},
            {("gpu", "Draw"): 4, ("win32", "TlsSetValue"): 76, ("gpu", "Open"): 1},
        ]
        cases, counts, varying = sweep.plan(listings, 32)
        self.assertEqual(counts, {("gpu", "Draw"): 4, ("win32", "TlsSetValue"): 2, ("gpu", "Open"): 0})
        self.assertEqual(varying, {("win32", "TlsSetValue"), ("gpu", "Open")})
        self.assertEqual(sorted(cases), [("gpu", "Draw", k) for k in range(4)] + [("win32", "TlsSetValue", k) for k in range(2)])

    def test_an_unmet_rule_is_unreached_only_below_the_occurrence(self):
        cases = [
            # (the unmet rule's reason, the occurrence it was to fail, unreached)
            ("tdnsim: --fail gpu:CreateResource never failed: the run made 20 such calls", 20, True),
            ("tdnsim: --fail gpu:CreateResource never failed: the run made 20 such calls", 25, True),
            ("tdnsim: --fail gpu:Draw never failed: the run made 1 such call", 0, False),
            ("tdnsim: --fail gpu:CreateResource never failed: the run made 21 such calls", 20, False),
            ("tdnsim: --fail gpu:OpenResource: the run made no such call (--list-calls prints the calls)", 0, True),
            ("tdnsim: --fail gpu:Drw: the run made no such call (did you mean gpu:Draw?)", 0, True),
            ("tdnsim: --fail gpu:Draw never failed", 3, False),
        ]
        for detail, skip, verdict in cases:
            with self.subTest(detail=detail, skip=skip):
                self.assertEqual(sweep.unreached(detail, skip), verdict)

    def test_listed_calls_are_read(self):
        out = "calls reached: 2\n  gpu:CreateResource 21\n  win32:LoadLibrary/gdi32.dll 1\nframes: 2 of 2\n"
        self.assertEqual(sweep.reached_calls(out), {("gpu", "CreateResource"): 21, ("win32", "LoadLibrary/gdi32.dll"): 1})


if __name__ == "__main__":
    unittest.main()
