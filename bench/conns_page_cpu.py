#!/usr/bin/python3
"""CPU of the connections view with many live rows: in each round, the
client's CPU (its processes: the worker too) with no page open, then the client's and the browser's (every
process of headless Chromium) with the page open on 连接 while every row
changes once a second. One JSON line per phase and round, then medians and
spread (percent of one core).

Usage: conns_page_cpu.py PAGE_URL CLIENT_PID ROWS ROUNDS SECONDS"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from devtools import Browser, fail  # noqa: E402

URL, CLIENT, ROWS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ROUNDS, SECONDS = int(sys.argv[4]), float(sys.argv[5])
TICK = os.sysconf("SC_CLK_TCK")


def stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # state, ppid, ... utime (14th field overall) and stime (15th).
    return int(fields[1]), int(fields[11]) + int(fields[12])


def ticks_of_tree(root):
    """CPU ticks of root and every process below it, as they are now."""
    parent, ticks = {}, {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            parent[int(name)], ticks[int(name)] = stat(int(name))
        except (OSError, IndexError, ValueError):
            pass
    total = 0
    for pid in ticks:
        p = pid
        while p and p != root and p in parent:
            p = parent[p]
        if p == root:
            total += ticks[pid]
    return total


def percent(ticks, seconds):
    return round(100.0 * ticks / TICK / seconds, 1)


def measure(browser_pid):
    c0 = ticks_of_tree(CLIENT)
    b0 = ticks_of_tree(browser_pid) if browser_pid else 0
    t0 = time.time()
    time.sleep(SECONDS)
    took = time.time() - t0
    c1 = ticks_of_tree(CLIENT)
    b1 = ticks_of_tree(browser_pid) if browser_pid else 0
    return percent(c1 - c0, took), percent(b1 - b0, took)


def summary(name, values):
    values = sorted(values)
    return {"figure": name, "median": values[len(values) // 2], "min": values[0],
            "max": values[-1], "rounds": values}


b = Browser(680, 490)
results = {"client_no_page": [], "client_view": [], "browser_view": []}
try:
    for r in range(1, ROUNDS + 1):
        b.call("Page.navigate", url="about:blank")
        time.sleep(2)
        client, _ = measure(None)
        results["client_no_page"].append(client)
        print(json.dumps({"round": r, "phase": "no page", "client_cpu_pct": client}), flush=True)

        b.open(URL)
        b.wait("document.readyState == 'complete'", "the page")
        b.wait("msgtxt.textContent.indexOf('欢迎回来') >= 0", "the logged-in page")
        b.click("tab1")
        # The page knows every row and lists the first 200 (the rest are
        # counted below the table and found with the filter).
        known = b.wait("Object.keys(conns).length >= %d && Object.keys(conns).length" % ROWS,
                       "%d rows known to the page" % ROWS)
        shown = b.wait("document.querySelectorAll('#connList tr').length >= %d && "
                       "document.querySelectorAll('#connList tr').length" % min(ROWS, 200),
                       "the listed rows")
        time.sleep(2)
        client, browser = measure(b.proc.pid)
        results["client_view"].append(client)
        results["browser_view"].append(browser)
        print(json.dumps({"round": r, "phase": "conns view", "rows": known, "listed": shown, "client_cpu_pct": client,
                          "browser_cpu_pct": browser}), flush=True)
    for name, values in results.items():
        print(json.dumps(summary(name, values)), flush=True)
finally:
    b.close()
