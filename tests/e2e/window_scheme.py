#!/usr/bin/python3
"""The page follows the desktop's light or dark preference, on a virtual
display: for each case the real client is started with the desktop's
settings of that case, and the colour of the "开始加载" panel tells which
scheme the page shows (white when light, dark grey when dark). One case
switches the preference while the client runs.

Usage: window_scheme.py CLIENT_DIR (in the sandbox with a display and a
private session bus; HOME and XDG_CONFIG_HOME are set per case)
Prints what it saw; exits non-zero with the reason on failure."""
import collections
import os
import shutil
import signal
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Failure, Screen, SettingsPortal, start_client, wait_for  # noqa: E402
from window_login import BEGIN_LOAD, PRIMARY, Window  # noqa: E402

LIMIT = 60  # seconds: guards against a hang only
PANEL = (160, 200, 520, 300)  # inside the 开始加载 panel, in the window

# name, GTK's settings.ini [Settings] lines, portal color-scheme (None: no
# portal), scheme expected, scheme after the portal's change (None: no change)
CASES = [
    ("no preference anywhere", "", None, "light", None),
    ("GTK prefers the dark variant", "gtk-application-prefer-dark-theme=true", None, "dark", None),
    ("GTK theme Adwaita-dark", "gtk-theme-name=Adwaita-dark", None, "dark", None),
    ("portal: prefer dark", "", 1, "dark", None),
    ("portal: no preference", "", 0, "light", None),
    ("portal: prefer light over a dark GTK preference", "gtk-application-prefer-dark-theme=true",
     2, "light", None),
    ("portal switched to dark while running", "", 2, "light", 1),
    ("portal switched back to light while running", "", 1, "dark", 2),
]


def scheme(w):
    """light or dark, from the panel's most common colour."""
    colour, _ = collections.Counter(w.pixels(*PANEL)).most_common(1)[0]
    return ("light" if sum(colour) / 3 > 128 else "dark"), colour


def run_case(work, screen, name, ini, portal_scheme, want, switch):
    home = os.path.join(os.path.dirname(work), "home")
    shutil.rmtree(home, ignore_errors=True)
    config = os.path.join(home, ".config")
    os.makedirs(os.path.join(config, "gtk-3.0"))
    with open(os.path.join(config, "gtk-3.0", "settings.ini"), "w", encoding="utf-8") as f:
        f.write("[Settings]\n" + ini + "\n")
    os.environ.update(HOME=home, XDG_CONFIG_HOME=config)
    portal = SettingsPortal(portal_scheme) if portal_scheme is not None else None
    client = start_client(work)
    try:
        w = Window(screen, wait_for("the main window",
                                    lambda: screen.find("voxtera ", mapped=True), LIMIT))
        wait_for("the load panel", lambda: w.colour_at(*BEGIN_LOAD) == PRIMARY, LIMIT)
        try:
            wait_for("the %s scheme" % want, lambda: scheme(w)[0] == want, 5)
        except Failure:
            raise Failure("%s: the page shows %s %s, expected %s" % ((name,) + scheme(w) + (want,)))
        seen = "%s %s" % scheme(w)
        if switch is not None:
            portal.change(switch)
            after = "dark" if switch == 1 else "light"
            try:
                wait_for("the %s scheme" % after, lambda: scheme(w)[0] == after, 10)
            except Failure:
                raise Failure("%s: after the change the page shows %s %s, expected %s"
                              % ((name,) + scheme(w) + (after,)))
            seen += ", then %s %s" % scheme(w)
        print("%s: %s" % (name, seen))
    finally:
        client.send_signal(signal.SIGTERM)
        client.wait(15)
        if portal:
            portal.close()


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
