#!/usr/bin/python3
"""The status window under Xvfb (1600 x 1000) where the tray test does not look: a desktop
without a tray host, and a screen scaled by 2.

1. No tray host, scale 1: a line on standard error says so, the window shows at once at
   720 x 560 and its page says that closing quits; a right click on the bare page offers
   nothing, one on a selection offers a one-entry menu (Copy); a close request ends the process
   with code 0.
2. No tray host, QT_SCALE_FACTOR=2: the window's first size fits the screen (the default
   1440 x 1120 device pixels would not) and keeps at least the minimum; closing quits.
3. With tint2 as the tray host, QT_SCALE_FACTOR=2: the icon shows the window, which fits the
   screen above the panel; closing hides it and the process keeps running.

Usage: window_xvfb_test.py PATH-TO-sorvalinth-helper
Needs Xvfb, tint2, xdotool, ImageMagick and python3-xlib. With SORV_TEST_ARTIFACTS set to a
directory, the window's screenshots are written there.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from Xlib import display

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tray_xvfb_test as t  # noqa: E402  the shared display, page and window helpers

SCREEN = (1600, 1000)
NO_TRAY_LINE = "[helper] no system tray available: the status window stays open, and closing it quits"
CLOSE_HINT = 'document.getElementById("close-hint").textContent'
# Selects the heading's text, and gives the centre of the heading and of an empty spot.
SELECT_HEADING = """(() => { const h = document.querySelector("h1"); const range = document.createRange();
  range.selectNodeContents(h); const s = getSelection(); s.removeAllRanges(); s.addRange(range);
  const r = h.getBoundingClientRect(); return [Math.round(r.left + 20), Math.round(r.top + r.height / 2)]; })()"""
BLANK_SPOT = """(() => { const r = document.querySelector(".top").getBoundingClientRect();
  return [Math.round(innerWidth - 12), Math.round(r.top + 4)]; })()"""


def shown_window(dpy):
    return t.wait_for(lambda: (lambda s: s if s is not None and t.mapped(s) else None)(t.status_window(dpy)), 30)


def popup(dpy, exclude):
    """A mapped top-level window of ours other than the status window: a menu."""
    for top in dpy.screen().root.query_tree().children:
        if t.ours(top) and t.mapped(top) and top.id != exclude:
            return top
    return None


def right_click(env, dpy, window, at):
    wx, wy, _, _ = t.geometry(dpy, window)
    subprocess.run(["xdotool", "mousemove", str(wx + at[0]), str(wy + at[1]), "click", "3"], env=env, check=True)


def wait_exit(proc, timeout):
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def fits(dpy, window, scale, name):
    x, y, w, h = t.geometry(dpy, window)
    at = f"{w}x{h}+{x}+{y}"
    t.check(f"{name}: the window is inside the screen", x >= 0 and y >= 0 and x + w <= SCREEN[0] and
            y + h <= SCREEN[1], at)
    t.check(f"{name}: the window keeps the default width and at least the minimum height",
            w == 720 * scale and h >= 360 * scale, at)
    if scale == 1:
        t.check(f"{name}: the window has the default size where it fits", (w, h) == (720, 560), at)
    return x, y, w, h


def main():
    helper = os.path.abspath(sys.argv[1])
    for tool in ("Xvfb", "tint2", "xdotool", "import", "convert"):
        if not shutil.which(tool):
            print(f"missing tool {tool}: run scripts/install-test-deps", file=sys.stderr)
            return 1
    for port in (t.BRIDGE_PORT, t.EMULATOR_PORT):
        if not t.port_free(port):
            print(f"port {port} is in use; this test needs the application's fixed ports", file=sys.stderr)
            return 1
    work = tempfile.mkdtemp(prefix="shell-window-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    procs, runs = [], []
    try:
        xvfb, disp = t.start_display(*SCREEN)
        procs.append(xvfb)
        base = {k: v for k, v in os.environ.items()
                if not k.startswith(("XDG_", "DBUS_", "WAYLAND_", "QT_", "DISPLAY"))}
        base.update({"DISPLAY": disp, "HOME": home, "QTWEBENGINE_DISABLE_SANDBOX": "1",
                     "QT_QPA_PLATFORM": "xcb", "DBUS_SESSION_BUS_ADDRESS": "disabled:"})
        dpy = display.Display(disp)
        root = dpy.screen().root
        root.change_property(dpy.intern_atom("_NET_NUMBER_OF_DESKTOPS"), dpy.intern_atom("CARDINAL"), 32, [1])
        root.change_property(dpy.intern_atom("_NET_CURRENT_DESKTOP"), dpy.intern_atom("CARDINAL"), 32, [0])
        dpy.flush()
        t.MiniWm(disp).start()

        # 1. No tray host, scale 1.
        app = t.Run(helper, base, work, "no-tray")
        runs.append(app)
        window = shown_window(dpy)
        t.check("no tray: the window shows at once", window is not None, app.errors()[-1000:])
        t.check("no tray: standard error says why", t.wait_for(lambda: NO_TRAY_LINE in app.errors(), 10),
                app.errors()[-1000:])
        if window is None:
            return 1
        fits(dpy, window, 1, "no tray")
        t.check("no tray: the page runs against the bridge",
                t.wait_for(lambda: app.page_value(t.BRIDGE_LINE) == "v0.2.20 · local bridge running", 20),
                repr(app.page_value(t.BRIDGE_LINE)))
        t.check("no tray: the page says that closing quits",
                app.page_value(CLOSE_HINT) == "No system tray is available: closing this window quits the helper.",
                repr(app.page_value(CLOSE_HINT)))
        time.sleep(0.5)
        t.screenshot(base, window, os.path.join(work, "window-no-tray-scale1.png"))

        # The right click: nothing on the bare page, Copy alone on a selection.
        right_click(base, dpy, window, app.page_value(BLANK_SPOT))
        time.sleep(1.5)
        t.check("a right click on the bare page opens no menu", popup(dpy, window.id) is None)
        right_click(base, dpy, window, app.page_value(SELECT_HEADING))
        menu = t.wait_for(lambda: popup(dpy, window.id), 5)
        t.check("a right click on a selection opens a menu", menu is not None)
        if menu is not None:
            g = menu.get_geometry()
            # One entry: far shorter than the page engine's own menu (Back, Forward, Reload, ...).
            t.check("the selection's menu holds one entry", g.height < 50, f"{g.width}x{g.height}")
            t.screenshot(base, menu, os.path.join(work, "page-menu-selection.png"))
            subprocess.run(["xdotool", "key", "Escape"], env=base, check=True)
            t.check("Escape closes the menu", t.wait_for(lambda: popup(dpy, window.id) is None, 5))

        t.send_close_request(dpy, window)
        t.check("no tray: a close request ends the process with code 0", wait_exit(app.proc, 20) == 0,
                f"code={app.proc.poll()}")

        # 2. No tray host, scale 2.
        scaled = dict(base, QT_SCALE_FACTOR="2")
        app = t.Run(helper, scaled, work, "no-tray-scale2")
        runs.append(app)
        window = shown_window(dpy)
        t.check("no tray, scale 2: the window shows at once", window is not None)
        if window is None:
            return 1
        fits(dpy, window, 2, "no tray, scale 2")
        t.wait_for(lambda: app.page_value(t.BRIDGE_LINE) == "v0.2.20 · local bridge running", 20)
        time.sleep(0.5)
        t.screenshot(base, window, os.path.join(work, "window-no-tray-scale2.png"))
        t.send_close_request(dpy, window)
        t.check("no tray, scale 2: closing quits", wait_exit(app.proc, 20) == 0, f"code={app.proc.poll()}")

        # 3. With a tray host, scale 2.
        rc_path = os.path.join(work, "tint2rc")
        with open(rc_path, "w") as f:
            f.write("panel_items = S\npanel_position = bottom center horizontal\npanel_size = 100% 32\n"
                    "panel_background_id = 0\nsystray_padding = 4 4 4\nsystray_icon_size = 24\n"
                    "systray_sort = ascending\nautohide = 0\n")
        procs.append(subprocess.Popen(["tint2", "-c", rc_path], env=base,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        t.wait_for(lambda: any("tint2" in t.wm_class(w) for w in root.query_tree().children), 10)
        app = t.Run(helper, scaled, work, "tray-scale2")
        runs.append(app)
        icon = t.wait_for(lambda: t.tray_icon(dpy), 30)
        t.check("tray, scale 2: the icon appears", icon is not None)
        if icon is None:
            return 1
        t.check("tray, scale 2: nothing said about a missing tray", NO_TRAY_LINE not in app.errors())
        t.check("tray, scale 2: the window stays hidden at start",
                t.status_window(dpy) is None or not t.mapped(t.status_window(dpy)))
        t.click_icon(base, t.geometry(dpy, icon), 1)
        window = shown_window(dpy)
        t.check("tray, scale 2: the icon shows the window", window is not None)
        if window is None:
            return 1
        _, y, _, h = fits(dpy, window, 2, "tray, scale 2")
        t.wait_for(lambda: app.page_value(t.BRIDGE_LINE) == "v0.2.20 · local bridge running", 20)
        time.sleep(0.5)
        t.screenshot(base, window, os.path.join(work, "window-tray-scale2.png"))
        t.send_close_request(dpy, window)
        t.check("tray, scale 2: a close request hides the window", t.wait_for(lambda: not t.mapped(window), 10))
        time.sleep(1)
        t.check("tray, scale 2: the process keeps running", app.proc.poll() is None)
        return 0 if not t.failures else 1
    finally:
        t.stop_all(runs, procs, 30)
        shutil.rmtree(work, ignore_errors=True)
        print(f"{t.passed} passed, {len(t.failures)} failed", flush=True)


if __name__ == "__main__":
    sys.exit(main())
