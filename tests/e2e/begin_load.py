#!/usr/bin/python3
"""Clicks "开始加载" in the client's window once it is drawn, as a person
would: the start-up sequence (edge addresses, update check, local proxy, TUN
mode) runs from there.

Usage: begin_load.py   (DISPLAY names the client's display)
Exits non-zero with the reason when the window or the dialog does not come."""
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Failure, Screen, wait_for  # noqa: E402
from window_login import BEGIN_LOAD, LIMIT, PRIMARY, Window  # noqa: E402


def main():
    screen = Screen()
    w = Window(screen, wait_for("the main window",
                                lambda: screen.find("voxtera ", mapped=True), LIMIT))
    w.focus()
    wait_for("the load dialog", lambda: w.colour_at(*BEGIN_LOAD) == PRIMARY, LIMIT)
    w.click(BEGIN_LOAD)
    print("clicked 开始加载")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print("FAIL:", e)
        sys.exit(1)
