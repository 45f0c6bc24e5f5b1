#!/usr/bin/env python3
"""Per-run cost of keyveil beside dd on small files: what a script that calls
the tool once per file pays. Interleaved pairs, alternating order; prints the
medians of wall and CPU time (user + system, from wait4) and their ratios.

Usage: bench/startup.py KEYVEIL [PAIRS]   (default 300 pairs per size)
It prints figures; it never fails on a time.
"""
import os
import statistics
import sys
import tempfile
import time

kv = sys.argv[1]
pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 300


def run(argv):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter_ns() - start
    assert status == 0, argv
    return wall / 1e3, (usage.ru_utime + usage.ru_stime) * 1e6


dd = "/usr/bin/dd"
with tempfile.TemporaryDirectory() as d:
    print(f"| IN size | keyveil wall / dd wall (us) | ratio | keyveil CPU / dd CPU (us) | ratio |")
    print("|---|---|---|---|---|")
    for size in (0, 1, 4096):
        src = os.path.join(d, f"in{size}")
        with open(src, "wb") as f:
            f.write(os.urandom(size))
        out = os.path.join(d, "out")
        a = [kv, src, out, "k"]
        b = [dd, f"if={src}", f"of={out}", "bs=1M", "status=none"]
        ka, kc, da, dc = [], [], [], []
        for i in range(pairs):
            order = (a, b) if i % 2 == 0 else (b, a)
            for argv in order:
                w, c = run(argv)
                (ka if argv is a else da).append(w)
                (kc if argv is a else dc).append(c)
        mw, mc = statistics.median(ka), statistics.median(kc)
        dw, dcpu = statistics.median(da), statistics.median(dc)
        print(f"| {size} | {mw:.0f} / {dw:.0f} | {mw / dw:.2f} | {mc:.0f} / {dcpu:.0f} | {mc / dcpu:.2f} |")
