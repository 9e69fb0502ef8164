#!/usr/bin/python3
"""The real client's window against the demo service, used as a person would:
a click on "开始加载", No to the offer of a newer version, the demo account typed into the login panel with
"记住" ticked, a click on "登陆"; then the server list as the window shows it
(a picture of it for the docs), and the tray's "退出" ends the client with
status 0, no crash log, and its TUN interface and policy rules gone.

Usage: window_login.py CLIENT_DIR [SCREENSHOT.png]
Runs in the sandbox with the demo service started (tests/e2e/service.sh).
Prints what it saw; exits non-zero with the reason on failure."""
import json
import os
import re
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (Failure, Screen, TrayHost, answer_dialog, ended_cleanly,  # noqa: E402
                     start_client, wait_for, xdotool)

LIMIT = 120  # seconds: guards against a hang only

# Places in the 680 x 490 page (src/app/page/index.html): the dialogs sit in
# the middle of the window, the server table at the top left.
BEGIN_LOAD = (473, 350)   # "开始加载"
USERNAME = (395, 208)
REMEMBER = (290, 282)     # the "记住" box
LOGIN = (486, 315)        # "登陆"
TABLE = (20, 40, 420, 200)  # x0, y0, x1, y1: where the first rows are drawn
PRIMARY = (0x25, 0x63, 0xeb)  # the colour of primary buttons and the chosen row


def tun_state():
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True).stdout
    names = re.findall(r"^\d+: (voxtera[^:@]*)", links, re.M)
    rules = subprocess.run(["ip", "rule", "list"], capture_output=True, text=True).stdout
    rules6 = subprocess.run(["ip", "-6", "rule", "list"], capture_output=True, text=True).stdout
    return names, rules + rules6


class Window:
    def __init__(self, screen, win):
        self.screen, self.win = screen, win

    def pixels(self, x0, y0, x1, y1):
        """RGB triples of the window's area, as drawn on the screen."""
        img = self.win.get_image(x0, y0, x1 - x0, y1 - y0, 2, 0xffffffff)  # ZPixmap
        data = img.data
        return [(data[i + 2], data[i + 1], data[i]) for i in range(0, len(data), 4)]

    def colour_at(self, x, y):
        return self.pixels(x, y, x + 1, y + 1)[0]

    def count(self, colour, area):
        return sum(1 for p in self.pixels(*area) if p == colour)

    def click(self, xy):
        xdotool("mousemove", "--window", self.win.id, xy[0], xy[1], "click", "1")

    def focus(self):
        xdotool("windowfocus", "--sync", self.win.id)


def main():
    work = sys.argv[1]
    shot = sys.argv[2] if len(sys.argv) > 2 else None
    data = os.path.join(work, "clientdata")
    _, rules_before = tun_state()
    tray = TrayHost()
    screen = Screen()
    client = start_client(work)
    try:
        w = Window(screen, wait_for("the main window",
                                    lambda: screen.find("voxtera ", mapped=True), LIMIT))
        w.focus()
        # The load dialog is up once its primary button is drawn.
        wait_for("the load dialog", lambda: w.colour_at(*BEGIN_LOAD) == PRIMARY, LIMIT)
        w.click(BEGIN_LOAD)
        print("clicked 开始加载")
        # The service offers a newer version: the question box, answered No.
        answer_dialog(screen, "温馨提示", "alt+n", LIMIT)
        print("the update question (温馨提示) answered No")
        wait_for("the login panel", lambda: w.colour_at(*LOGIN) == PRIMARY, LIMIT)
        print("login panel shown")
        w.click(USERNAME)
        xdotool("type", "--delay", "30", "demo")
        xdotool("key", "Tab")
        xdotool("type", "--delay", "30", "demo-password")
        w.click(REMEMBER)
        w.click(LOGIN)
        print("typed the demo account, ticked 记住, clicked 登陆")

        def conf():
            try:
                return json.load(open(os.path.join(data, "conf.json")))
            except (OSError, ValueError):
                return {}
        ls = wait_for("a server chosen (conf.json Ls)", lambda: conf().get("Ls"), LIMIT)
        # The chosen row is drawn in the primary colour across the table.
        wait_for("the chosen server's row", lambda: w.count(PRIMARY, TABLE) > 2000, LIMIT)
        user = os.path.join(data, "user.bin")
        if not os.path.exists(user):
            raise Failure("记住 ticked but no user.bin")
        if os.stat(user).st_mode & 0o777 != 0o600 or b"demo-password" in open(user, "rb").read():
            raise Failure("user.bin is not 0600 or holds the password in the clear")
        print("logged in: server %r chosen and highlighted in the list" % ls)
        names = wait_for("the TUN interface", lambda: tun_state()[0], LIMIT)
        print("TUN interface up:", names[0])
        # The latency cells are filled a moment later.
        time.sleep(3)
        if shot:
            xdotool("mousemove", 0, 0)  # no hover effect in the picture
            time.sleep(0.3)
            subprocess.run(["import", "-window", str(w.win.id), shot], check=True)
            print("picture of the window:", shot)

        tray.click("退出", ends=True)
        ended_cleanly(client, work, "tray 退出")
        names, rules = tun_state()
        if names:
            raise Failure("TUN interface left behind: %s" % names)
        if rules != rules_before:
            raise Failure("policy rules left behind:\n%s" % rules)
        print("TUN interface and policy rules gone")
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print("FAIL:", e)
        sys.exit(1)
