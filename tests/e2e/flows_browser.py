#!/usr/bin/python3
"""Drives a headless client's page with headless Chromium as a user would:
real clicks and typing, then checks what the page shows and what the client
wrote to its data directory. Prints each step in plain words.

Usage: flows_browser.py PAGE_URL DATA_DIR STEP...
Steps:
  load            open the page, click "开始加载", wait for the login panel
  autologin       open the page, click "开始加载", the remembered login runs by itself
  login           type the demo account, tick "记住", log in; check the welcome text,
                  the server rows, the highlighted server, conf.json and user.bin
  latency         wait until every server row shows its latency
  switch:ID       click the row of server ID: highlight and conf.json follow
  refuse:ID       click the row of a server that refuses the login: an error,
                  and neither the highlight nor conf.json change
  refresh         click "刷新列表": the list comes back with the same selection
  modes           click each mode button: conf.json Mode follows; ends on the first
  tun-off, tun-on click the proxy button
  reload          reload the page: everything it showed comes back
  update:no       the client offers a new version: answer the question No
  update:yes      answer it Yes, and wait for the box that names the saved file
  mode:NAME       click the mode button smart, global or ip: conf.json Mode follows
  panel:TEXT      wait for a line TEXT on the loading panel
Exits non-zero with the reason when a step fails."""
import json
import os
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import LIMIT, Browser, fail  # noqa: E402

URL, DATA = sys.argv[1], sys.argv[2]
USER, PASSWORD = "demo", "demo-password"


def say(*words):
    print("  " + " ".join(str(w) for w in words), flush=True)


def conf():
    try:
        return json.load(open(os.path.join(DATA, "conf.json")))
    except (OSError, ValueError):
        return {}


def wait_for(check, what, limit=LIMIT):
    end = time.time() + limit
    while time.time() < end:
        v = check()
        if v:
            return v
        time.sleep(0.1)
    fail("timed out waiting for " + what)


ROWS = "Array.prototype.map.call(document.querySelectorAll('#serverList tr'),function(r){" \
       "return [r.id, r.cells[0].textContent, r.cells[1].textContent, r.className];})"


def rows(b):
    return b.eval(ROWS) or []


def highlighted(b):
    return [r[0] for r in rows(b) if r[3] == "item c"]


def snapshot(b):
    """What a user sees of the client's state."""
    return {
        "rows": [(r[0], r[1], r[3]) for r in rows(b)],
        "welcome": b.eval("document.getElementById('msgtxt').textContent"),
        "sockdl": b.eval("document.getElementById('sockdl').value"),
        "httpdl": b.eval("document.getElementById('httpdl').value"),
        "proxy": b.eval("document.getElementById('sysproxy').innerHTML"),
        "mode": b.eval("(function(){var m=document.querySelector('input[name=mode]:checked');"
                       "return m?m.value:'';})()"),
    }


def start_page(b):
    b.open(URL)
    b.wait("document.readyState == 'complete'", "the page")
    # A fresh client asks how to load; a running one brings its state back.
    b.wait("getComputedStyle(loadset).display != 'none' || msgtxt.textContent != '' || "
           "getComputedStyle(login).display != 'none'", "the page to show something")
    if b.visible("loadset"):
        b.click("beginload")
        say("clicked 开始加载")


def check_login_files():
    path = os.path.join(DATA, "user.bin")
    st = os.stat(path)
    if stat.S_IMODE(st.st_mode) != 0o600:
        fail("user.bin has mode %o, not 600" % stat.S_IMODE(st.st_mode))
    raw = open(path, "rb").read()
    secrets = [PASSWORD.encode()]
    tokens = os.environ.get("VX_TOKENS_FILE")
    if tokens and os.path.exists(tokens):
        secrets += [t["token"].encode() for t in json.load(open(tokens)) if t.get("token")]
    for s in secrets:
        if s in raw:
            fail("user.bin holds a secret in the clear")
    say("user.bin: mode 600, %d bytes, no password or session token in the clear" % len(raw))


def step_login(b):
    b.wait("getComputedStyle(login).display != 'none'", "the login panel")
    b.type_into("username", USER)
    b.type_into("password", PASSWORD)
    if not b.eval("rember.checked"):
        b.click("rember")
    b.click("dologin")
    say("typed the demo account, ticked 记住, clicked 登陆")
    welcome = b.wait("msgtxt.textContent.indexOf('欢迎回来') >= 0 && msgtxt.textContent",
                     "the welcome text")
    say("welcome:", welcome)
    if "到期时间" not in welcome:
        fail("the welcome text shows no expiry")
    listed = wait_for(lambda: rows(b), "the server rows")
    say("servers:", "; ".join("%s (%s)" % (r[1], r[0]) for r in listed))
    lit = b.wait("(function(){var c=document.querySelectorAll('#serverList tr.c');"
                 "return c.length==1?c[0].id:'';})()", "one highlighted server")
    ls = wait_for(lambda: conf().get("Ls"), "Ls in conf.json")
    if ls != lit:
        fail("the page highlights %r but conf.json says Ls=%r" % (lit, ls))
    say("highlighted:", lit, "= conf.json Ls")
    check_login_files()


def step_latency(b):
    done = b.wait("(function(){var r=document.querySelectorAll('#serverList tr');if(!r.length)"
                  "return null;var out=[];for(var i=0;i<r.length;i++){var t=r[i].cells[1]"
                  ".textContent;if(t=='-1'||t=='---'||t=='')return null;out.push(r[i].cells[0]"
                  ".textContent+': '+t);}return out;})()", "every latency cell", 90)
    say("latency:", ", ".join(done))


def step_switch(b, to):
    before = conf().get("Ls")
    if before == to:
        fail("server %s is already selected" % to)
    b.click_at("#serverList tr[id=%s]" % json.dumps(to))
    say("clicked the row of server", to)
    wait_for(lambda: conf().get("Ls") == to, "conf.json Ls to become %s" % to)
    b.wait("(function(){var c=document.querySelectorAll('#serverList tr.c');"
           "return c.length==1&&c[0].id==%s;})()" % json.dumps(to), "the highlight to move")
    say("highlight moved from", before, "to", to, "; conf.json Ls =", to)


def step_refuse(b, to):
    before_ls, before_lit = conf().get("Ls"), highlighted(b)
    b.click_at("#serverList tr[id=%s]" % json.dumps(to))
    say("clicked the row of server", to)
    message = b.wait_dialog("切换线路失败:", "the switch error")
    say("the page says:", message)
    b.wait("getComputedStyle(fc).display == 'none'", "the switching curtain to go")
    time.sleep(0.3)
    if conf().get("Ls") != before_ls or highlighted(b) != before_lit:
        fail("a refused switch changed the selection: Ls=%r, highlighted %r"
             % (conf().get("Ls"), highlighted(b)))
    say("nothing changed: still", before_ls)


def step_refresh(b):
    before = [(r[0], r[1]) for r in rows(b)]
    lit = highlighted(b)
    b.click("rbtn")
    say("clicked 刷新列表")
    b.wait("rbtn.innerHTML == '刷新列表'", "the list to come back")
    wait_for(lambda: [(r[0], r[1]) for r in rows(b)] == before and highlighted(b) == lit,
             "the same rows and selection")
    say("list refreshed: %d servers, %s still selected" % (len(before), lit[0] if lit else "none"))


def step_modes(b):
    """Clicks each mode button and ends on the one that was chosen before."""
    names = {"2": ("智能", 1), "3": ("全局", 2), "9": ("IP", 3)}
    first = {mode: value for value, (_, mode) in names.items()}.get(conf().get("Mode"), "2")
    for value in [v for v in ("2", "3", "9") if v != first] + [first]:
        name, mode = names[value]
        b.click_at("input[name=mode][value='%s']" % value)
        wait_for(lambda: conf().get("Mode") == mode, "conf.json Mode %d" % mode)
        b.wait("document.querySelector(\"input[name=mode][value='%s']\").checked" % value,
               "the %s button to be checked" % name)
        say("mode %s: conf.json Mode = %d" % (name, mode))


def step_update(b, yes):
    question = b.wait_dialog("发现新版本:", "the update question", 120)
    say("the page asks:", question.replace("\r\n", " / "), "->", "Yes" if yes else "No")
    if yes:
        saved = b.wait_dialog("下载成功 保存到:", "the box naming the saved file", 120)
        say("the page says:", saved.replace("\r\n", " / "))


def step_mode(b, name):
    value, mode = {"smart": ("2", 1), "global": ("3", 2), "ip": ("9", 3)}[name]
    b.click_at("input[name=mode][value='%s']" % value)
    wait_for(lambda: conf().get("Mode") == mode, "conf.json Mode %d" % mode)
    say("mode %s: conf.json Mode = %d" % (name, mode))


def step_panel(b, text):
    b.wait("Array.prototype.some.call(document.querySelectorAll('#loading p'),"
           "function(p){return p.textContent==%s;})" % json.dumps(text),
           "the loading panel to show " + text, 120)
    say("loading panel shows:", text)


def step_tun(b, on):
    want = "禁用代理" if on else "启用代理"
    if b.eval("sysproxy.innerHTML") == want:
        fail("the proxy button already reads " + want)
    b.click("sysproxy")
    b.wait("sysproxy.innerHTML == %s" % json.dumps(want), "the button to read " + want)
    wait_for(lambda: conf().get("Se") is on, "conf.json Se to be %s" % on)
    say("clicked the proxy button: it now reads", want, "; conf.json Se =", conf().get("Se"))


def step_reload(b):
    before = snapshot(b)
    b.call("Page.reload")
    b.wait("document.readyState == 'complete'", "the reloaded page")
    end = time.time() + 20
    while True:
        now = snapshot(b)
        if now == before:
            break
        if time.time() > end:
            for k in before:
                if now.get(k) != before[k]:
                    say("differs: %s was %r, now %r" % (k, before[k], now.get(k)))
            fail("timed out waiting for the reloaded page to show the same state")
        time.sleep(0.1)
    if b.visible("loadset") or b.visible("login"):
        fail("a reload shows a start-up dialog again")
    say("reload: the same servers, selection, welcome, ports, mode and proxy button")


def step_autologin(b):
    welcome = b.wait("msgtxt.textContent.indexOf('欢迎回来') >= 0 && msgtxt.textContent",
                     "the remembered login to finish", 90)
    say("logged in by itself:", welcome.split("欢迎回来")[0])
    wait_for(lambda: rows(b), "the server rows")
    lit = b.wait("(function(){var c=document.querySelectorAll('#serverList tr.c');"
                 "return c.length==1?c[0].id:'';})()", "one highlighted server")
    say("highlighted:", lit, "(conf.json Ls = %s)" % conf().get("Ls"))


b = Browser()
# The question may come as soon as the page has started loading.
b.confirm = "update:no" not in sys.argv[3:]
try:
    start_page(b)
    for step in sys.argv[3:]:
        if step == "load":
            b.wait("getComputedStyle(login).display != 'none'", "the login panel", 120)
            lines = b.eval("Array.prototype.map.call(document.querySelectorAll('#loading p'),"
                           "function(p){return p.textContent;})")
            say("loading panel:", " | ".join(lines))
            say("SOCKS5 port:", b.eval("sockdl.value"), "; HTTP proxy:", b.eval("httpdl.value"))
        elif step == "autologin":
            step_autologin(b)
        elif step == "login":
            step_login(b)
        elif step == "latency":
            step_latency(b)
        elif step.startswith("switch:"):
            step_switch(b, step.split(":", 1)[1])
        elif step.startswith("refuse:"):
            step_refuse(b, step.split(":", 1)[1])
        elif step == "refresh":
            step_refresh(b)
        elif step == "modes":
            step_modes(b)
        elif step in ("tun-on", "tun-off"):
            step_tun(b, step == "tun-on")
        elif step == "reload":
            step_reload(b)
        elif step in ("update:yes", "update:no"):
            step_update(b, step == "update:yes")
        elif step.startswith("mode:"):
            step_mode(b, step.split(":", 1)[1])
        elif step.startswith("panel:"):
            step_panel(b, step.split(":", 1)[1])
        else:
            fail("unknown step " + step)
finally:
    b.close()
