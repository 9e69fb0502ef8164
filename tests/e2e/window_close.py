#!/usr/bin/python3
"""The real client's window and tray on a virtual display, driven as a user
and a desktop would: the tray menu as a panel reads it, the window closed as
a window manager closes it, the close prompt answered with key presses.

  the window        -> fixed at 680 x 490, with the program's icon
  close              -> the prompt, shown over the window (transient for it)
  answer No (or close the prompt) -> the window is hidden, the client
                     keeps running
  tray "显示主界面"  -> the window is shown again, with the keyboard focus
  close, answer Yes  -> the client ends with status 0 and leaves no crash log
  started again, tray "退出" -> the same

Usage: window_close.py CLIENT_DIR (holds ./voxtera; runs in the sandbox)
Prints what it saw; exits non-zero with the reason on failure."""
import os
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (Failure, Screen, TrayHost, answer_dialog, ended_cleanly,  # noqa: E402
                     start_client, wait_for)

LIMIT = 60  # seconds: guards against a hang only

MENU = [
    "显示主界面", "-", "查看日志", "-", "代理模式[智能 IP 全局]", "-", "系统代理[启用 禁用]", "-",
    "设置代理规则", "-", "断网保护", "-", "开机启动", "-", "退出"]


def describe(menu):
    out = []
    for _, label, sub in menu:
        out.append(label + ("[" + " ".join(s[1] for s in sub) + "]" if sub else ""))
    return out


def main():
    work = sys.argv[1]
    tray = TrayHost()  # present before the client registers its item
    screen = Screen()
    client = start_client(work)
    try:
        win = wait_for("the main window", lambda: screen.find("voxtera ", mapped=True), LIMIT)
        print("window shown:", repr(screen.title(win)), "at", screen.geometry(win))
        # The window is made fixed-size just after it is first shown.
        size = wait_for("the window's size to be fixed at 680 x 490",
                        lambda: screen.fixed_size(win) == (680, 490) and (680, 490), 10)
        icons = screen.icon_sizes(win)
        if not icons:
            raise Failure("the window carries no icon")
        print("fixed size %dx%d; icon images %s" % (size + (icons,)))

        tray.item(LIMIT)
        wait_for("the tray menu", lambda: len(tray.menu()) == len(MENU), LIMIT)
        got = describe(tray.menu())
        if got != MENU:
            raise Failure("tray menu %s, expected %s" % (got, MENU))
        print("tray item registered with the watcher; menu:", " ".join(got))

        # Either way of not quitting hides the window; the tray brings it back.
        for key, answer in (("alt+n", "No"), ("Escape", "the prompt closed")):
            screen.close(win)
            if answer_dialog(screen, "提示", key, LIMIT) != win:
                raise Failure("the prompt does not belong to the main window")
            wait_for("the window to be hidden", lambda: not screen.mapped(win), 10)
            time.sleep(1)
            if client.poll() is not None:
                raise Failure("the client ended (status %s) after %s" % (client.returncode, answer))
            if screen.find("提示", mapped=True):
                raise Failure("the prompt is still shown after " + answer)
            print("close -> %s: window hidden, client still running" % answer)

            tray.click("显示主界面")
            wait_for("the window to be shown again", lambda: screen.mapped(win), 10)
            wait_for("the keyboard focus on the window",
                     lambda: screen.d.get_input_focus().focus == win, 10)
            print("tray 显示主界面: window shown again with the keyboard focus")

        screen.close(win)
        answer_dialog(screen, "提示", "alt+y", LIMIT)
        ended_cleanly(client, work, "close -> Yes")

        tray.forget()
        client = start_client(work)
        wait_for("the main window", lambda: screen.find("voxtera ", mapped=True), LIMIT)
        wait_for("the tray menu", lambda: len(tray.menu()) == len(MENU), LIMIT)
        tray.click("退出", ends=True)
        ended_cleanly(client, work, "tray 退出")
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
