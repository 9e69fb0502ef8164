#!/usr/bin/python3
"""The main window remembers its position, on a virtual display (1280 x 1024,
one monitor, no window manager): moved by the user, the position is in
clientdata/window.json (0600) half a second later and the next start puts the
window back there; a remembered place no longer reachable on a
monitor, or a damaged file, gives the centred window.

Usage: window_place.py CLIENT_DIR (in the sandbox with a display and a
private session bus)
Prints what it saw; exits non-zero with the reason on failure."""
import json
import os
import signal
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Failure, Screen, start_client, wait_for, xdotool  # noqa: E402

LIMIT = 60  # seconds: guards against a hang only
CENTRED = ((1280 - 680) // 2, (1024 - 490) // 2)

# name, file written before the start (None: what the last run left),
# position expected at the start, where the user then moves it (or None)
CASES = [
    ("first start", "", CENTRED, (100, 150)),
    ("moved, ended, started again", None, (100, 150), (700, 500)),
    ("and once more", None, (700, 500), None),
    ("off every monitor", '{"x":5000,"y":5000}', CENTRED, None),
    ("only 30 px of the top edge on the monitor", '{"x":1250,"y":100}', CENTRED, None),
    ("top edge above the monitor", '{"x":100,"y":-20}', CENTRED, None),
    ("top edge too low to grab", '{"x":100,"y":1000}', CENTRED, None),
    ("80 px of the top edge on the monitor", '{"x":-600,"y":100}', (-600, 100), None),
    ("cut-off file", '{"x":10', CENTRED, None),
    ("not numbers", '{"x":"10","y":20}', CENTRED, None),
]


def position(screen, w):
    x, y, _, _ = screen.geometry(w)
    return x, y


def kept(path):
    try:
        with open(path, encoding="utf-8") as f:
            j = json.load(f)
        return j.get("x"), j.get("y")
    except (OSError, ValueError):
        return None


def run_case(work, screen, name, content, want, move):
    path = os.path.join(work, "clientdata", "window.json")
    if content == "":
        if os.path.exists(path):
            os.remove(path)
    elif content is not None:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
    client = start_client(work)
    try:
        w = wait_for("the main window", lambda: screen.find("voxtera ", mapped=True), LIMIT)
        try:
            wait_for("the window at %s" % (want,), lambda: position(screen, w) == tuple(want), 5)
        except Failure:
            raise Failure("%s: the window is at %s, expected %s"
                          % (name, position(screen, w), tuple(want)))
        seen = "at %s" % (position(screen, w),)
        if move:
            xdotool("windowmove", "--sync", w.id, *move)
            wait_for("the move", lambda: position(screen, w) == tuple(move), 5)
            wait_for("window.json to hold the move", lambda: kept(path) == tuple(move), 5)
            seen += ", moved to %s" % (move,)
    finally:
        client.send_signal(signal.SIGTERM)
        client.wait(15)
    if move:
        if kept(path) != tuple(move):
            raise Failure("%s: window.json holds %s after the end" % (name, kept(path)))
        if os.stat(path).st_mode & 0o777 != 0o600:
            raise Failure("window.json is not 0600")
        seen += ", kept in window.json"
    print("%s: %s" % (name, seen))


def main():
    work = sys.argv[1]
    screen = Screen()
    for case in CASES:
        run_case(work, screen, *case)


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print("FAIL:", e)
        sys.exit(1)
