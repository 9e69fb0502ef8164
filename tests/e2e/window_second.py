#!/usr/bin/python3
"""Start at login and a second launch, on a virtual display, as a desktop
would drive them:

  tray "开机启动"      -> its check mark and ~/.config/autostart/voxtera.desktop
                         (Exec= this executable with --tray) appear, and on the
                         next click disappear
  tray "断网保护"      -> its check mark, and KillSwitch in clientdata/settings.json,
                         follow each click
  window hidden, the program started again
                      -> the second launch ends (status 255) without a box,
                         and the first client's window is shown with the focus
  started as the autostart entry says (--tray)
                      -> the tray item registers, the window stays hidden
                         until the tray's "显示主界面"

Usage: window_second.py CLIENT_DIR (holds ./voxtera; runs in the sandbox with
HOME and XDG_CONFIG_HOME pointing at a private folder)
Prints what it saw; exits non-zero with the reason on failure."""
import json
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (Failure, Screen, TrayHost, answer_dialog, ended_cleanly,  # noqa: E402
                     start_client, wait_for)

LIMIT = 60  # seconds: guards against a hang only


def stored_kill_switch(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f).get("KillSwitch")
    except (OSError, ValueError):
        return None


def main():
    work = sys.argv[1]
    entry = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", "voxtera.desktop")
    exe = os.path.join(work, "voxtera")
    tray = TrayHost()
    screen = Screen()
    client = start_client(work)
    second = None
    try:
        win = wait_for("the main window", lambda: screen.find("voxtera ", mapped=True), LIMIT)
        tray.item(LIMIT)
        wait_for("the tray's 开机启动", lambda: any(e[1] == "开机启动" for e in tray.menu()), LIMIT)
        if tray.checked("开机启动") is not False:
            raise Failure("开机启动 is not an unchecked check item: %r" % tray.checked("开机启动"))
        if os.path.exists(entry):
            raise Failure("an autostart entry exists before the click")

        tray.click("开机启动")
        wait_for("the autostart entry", lambda: os.path.exists(entry), 10)
        wait_for("the check mark", lambda: tray.checked("开机启动") is True, 10)
        with open(entry, encoding="utf-8") as f:
            text = f.read()
        if "Exec=%s --tray\n" % exe not in text or "[Desktop Entry]" not in text:
            raise Failure("autostart entry:\n" + text)
        print("tray 开机启动: checked, %s written (Exec=%s --tray)" % (entry, exe))
        tray.click("开机启动")
        wait_for("the autostart entry to go", lambda: not os.path.exists(entry), 10)
        wait_for("the check mark to go", lambda: tray.checked("开机启动") is False, 10)
        print("tray 开机启动 again: unchecked, entry removed")
        tray.click("开机启动")
        wait_for("the autostart entry", lambda: os.path.exists(entry), 10)

        # The kill switch: a check item whose state is the stored setting.
        settings = os.path.join(work, "clientdata", "settings.json")
        if tray.checked("断网保护") is not False:
            raise Failure("断网保护 is not an unchecked check item: %r" % tray.checked("断网保护"))
        for on in (True, False):
            tray.click("断网保护")
            wait_for("断网保护 checked=%s" % on, lambda: tray.checked("断网保护") is on, 10)
            wait_for("KillSwitch=%s in settings.json" % on,
                     lambda: stored_kill_switch(settings) is on, 10)
        print("tray 断网保护: checked, then unchecked; settings.json followed each click")

        # Hide the window, then start the program again.
        screen.close(win)
        answer_dialog(screen, "提示", "alt+n", LIMIT)
        wait_for("the window to be hidden", lambda: not screen.mapped(win), 10)
        t0 = time.time()
        second = start_client(work)
        try:
            status = second.wait(15)
        except subprocess.TimeoutExpired:
            raise Failure("the second launch did not end")
        if status != 255:
            raise Failure("the second launch ended with status %d, expected 255" % status)
        wait_for("the first window to be shown", lambda: screen.mapped(win), 10)
        wait_for("the keyboard focus on the window",
                 lambda: screen.d.get_input_focus().focus == win, 10)
        if screen.find("提示", mapped=True):
            raise Failure("the second launch showed a box")
        if client.poll() is not None:
            raise Failure("the first client ended")
        print("second launch: ended with status 255 after %.2f s, first window shown with focus"
              % (time.time() - t0))
        tray.click("退出", ends=True)
        ended_cleanly(client, work, "tray 退出")

        # As the autostart entry starts it.
        tray.forget()
        client = start_client(work, "--tray")
        tray.item(LIMIT)
        wait_for("the tray menu", lambda: any(e[1] == "退出" for e in tray.menu()), LIMIT)
        if tray.checked("开机启动") is not True:
            raise Failure("开机启动 is not checked while the entry exists")
        time.sleep(3)
        if screen.find("voxtera ", mapped=True):
            raise Failure("started with --tray, the window is shown")
        print("--tray: tray item registered, 开机启动 checked, no window shown")
        tray.click("显示主界面")
        wait_for("the window", lambda: screen.find("voxtera ", mapped=True), 10)
        print("tray 显示主界面: window shown")
        tray.click("退出", ends=True)
        ended_cleanly(client, work, "tray 退出")
    finally:
        for p in (client, second):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print("FAIL:", e)
        sys.exit(1)
