#!/usr/bin/python3
"""The desktop application under Xvfb with the tint2 tray host.

It starts with its window hidden and its icon in the tray; the page inside the hidden
window pairs with the bridge; a left click on the icon shows the window (a screenshot
of it must not be blank); a close request hides it while the bridge keeps answering;
"Quit" from the tray menu ends the process with code 0.

Usage: tray_xvfb_test.py PATH-TO-sorvalinth-helper
Needs Xvfb, tint2, xdotool, ImageMagick (import, convert) and python3-xlib.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from Xlib import X, display, protocol

BRIDGE_PORT = 8765  # the application's fixed bridge port
EMULATOR_PORT = 6010

failures = []
passed = 0


def check(name, condition, detail=""):
    global passed
    if condition:
        passed += 1
        print(f"ok - {name}", flush=True)
    else:
        failures.append(name)
        print(f"not ok - {name} {detail}", flush=True)
    return condition


def wait_for(predicate, timeout, interval=0.2):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def http_get(path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{BRIDGE_PORT}{path}", timeout=3) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, ""
    except OSError:
        return None, ""


def wm_class(window):
    try:
        return window.get_wm_class() or ()
    except Exception:
        return ()


def walk(window):
    try:
        children = window.query_tree().children
    except Exception:
        return
    for child in children:
        yield child
        yield from walk(child)


def ours(window):
    return "sorvalinth-helper" in wm_class(window)


def mapped(window):
    try:
        return window.get_attributes().map_state == X.IsViewable
    except Exception:
        return False


def geometry(dpy, window):
    g = window.get_geometry()
    origin = window.translate_coords(dpy.screen().root, 0, 0)
    return -origin.x, -origin.y, g.width, g.height


def tray_icon(dpy):
    root = dpy.screen().root
    for top in root.query_tree().children:
        if "tint2" in wm_class(top):
            for w in walk(top):
                if ours(w) and mapped(w):
                    return w
    return None


def status_window(dpy):
    """Our top-level window of the status window's size, mapped or not."""
    for top in dpy.screen().root.query_tree().children:
        for w in [top, *walk(top)]:
            if ours(w):
                g = w.get_geometry()
                if g.width >= 480 and g.height >= 360:
                    return w
    return None


def popup_menu(dpy, exclude):
    for top in dpy.screen().root.query_tree().children:
        if ours(top) and mapped(top) and top.id != exclude:
            g = top.get_geometry()
            if g.width > 60 and g.height > 60 and not (g.width >= 480 and g.height >= 360):
                return top
    return None


def send_close_request(dpy, window):
    wm_protocols = dpy.intern_atom("WM_PROTOCOLS")
    wm_delete = dpy.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(
        window=window, client_type=wm_protocols, data=(32, [wm_delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(event, event_mask=X.NoEventMask)
    dpy.flush()


def colours_in(png):
    out = subprocess.run(["convert", png, "-format", "%k", "info:"], capture_output=True, text=True)
    try:
        return int(out.stdout.strip())
    except ValueError:
        return 0


def main():
    helper = os.path.abspath(sys.argv[1])
    for tool in ("Xvfb", "tint2", "xdotool", "import", "convert"):
        if not shutil.which(tool):
            print(f"missing tool {tool}: run scripts/install-deps", file=sys.stderr)
            return 1
    for port in (BRIDGE_PORT, EMULATOR_PORT):
        if not port_free(port):
            print(f"port {port} is in use; this test needs the application's fixed ports", file=sys.stderr)
            return 1

    work = tempfile.mkdtemp(prefix="shell-xvfb-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    procs = []
    try:
        # A display of our own: Xvfb writes its number to the pipe once it is ready.
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-noreset", "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp"],
                                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(xvfb)
        os.close(write_fd)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        disp = ":" + number.decode().strip()

        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "WAYLAND_", "QT_", "DISPLAY"))}
        env.update({"DISPLAY": disp, "HOME": home, "QTWEBENGINE_DISABLE_SANDBOX": "1",
                    "QT_QPA_PLATFORM": "xcb", "DBUS_SESSION_BUS_ADDRESS": "disabled:"})

        rc_path = os.path.join(work, "tint2rc")
        with open(rc_path, "w") as f:
            f.write("panel_items = S\npanel_position = bottom center horizontal\npanel_size = 100% 32\n"
                    "panel_background_id = 0\nsystray_padding = 4 4 4\nsystray_icon_size = 24\n"
                    "systray_sort = ascending\nautohide = 0\n")
        dpy = display.Display(disp)
        # There is no window manager: say there is one desktop, or tint2 waits 15 s for one.
        root = dpy.screen().root
        root.change_property(dpy.intern_atom("_NET_NUMBER_OF_DESKTOPS"), dpy.intern_atom("CARDINAL"), 32, [1])
        root.change_property(dpy.intern_atom("_NET_CURRENT_DESKTOP"), dpy.intern_atom("CARDINAL"), 32, [0])
        dpy.flush()
        procs.append(subprocess.Popen(["tint2", "-c", rc_path], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not wait_for(lambda: any("tint2" in wm_class(w) for w in dpy.screen().root.query_tree().children), 10):
            print("tint2 did not start", file=sys.stderr)
            return 1

        out_path = os.path.join(work, "helper.out")
        err_path = os.path.join(work, "helper.err")
        with open(out_path, "w") as out, open(err_path, "w") as err:
            app = subprocess.Popen([helper], env=env, stdout=out, stderr=err, cwd=work)
        procs.append(app)

        def output():
            with open(out_path, errors="replace") as f:
                return f.read()

        icon = wait_for(lambda: tray_icon(dpy), 30)
        check("the tray icon appears in the tray host", icon is not None)
        if icon is None:
            return 1

        healthy = wait_for(lambda: http_get("/healthz")[0] == 200, 30)
        check("the bridge answers /healthz", healthy)
        window = status_window(dpy)
        check("the status window is hidden after start", window is None or not mapped(window))

        paired = wait_for(lambda: "[req] GET /pair -> 200" in output(), 30)
        check("the page in the hidden window pairs with the bridge", paired, output()[-2000:])
        check("no pairing was refused", "[pair] refused" not in output())

        x, y, w, h = geometry(dpy, icon)
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"], env=env, check=True)
        window = wait_for(lambda: (lambda s: s if s is not None and mapped(s) else None)(status_window(dpy)), 15)
        check("a left click on the icon shows the status window", window is not None)
        if window is None:
            return 1
        g = window.get_geometry()
        check("the window is 720 x 560", (g.width, g.height) == (720, 560), f"{g.width}x{g.height}")
        name = window.get_wm_name()
        check("the window's title", name == "Sorvalinth Helper", repr(name))

        shot = os.path.join(work, "window.png")

        def rendered():
            subprocess.run(["import", "-window", hex(window.id), shot], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return os.path.exists(shot) and colours_in(shot) > 16

        check("a screenshot of the shown window is not blank", wait_for(rendered, 20, 0.5),
              f"colours={colours_in(shot) if os.path.exists(shot) else 'none'}")
        keep = os.environ.get("SORV_TEST_ARTIFACTS")
        if keep and os.path.exists(shot):
            shutil.copy(shot, keep)

        send_close_request(dpy, window)
        check("a close request hides the window", wait_for(lambda: not mapped(window), 10))
        check("the application keeps running after the close", app.poll() is None)
        status, body = http_get("/healthz")
        check("the bridge keeps answering after the close", status == 200 and "sorvalinth-helper" in body,
              f"{status} {body}")
        try:
            check("the health answer is the running version", json.loads(body).get("version") == "0.2.20")
        except ValueError:
            check("the health answer is JSON", False, body)

        # Quit from the tray menu: right click opens it, Up selects its last entry.
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "3"], env=env, check=True)
        menu = wait_for(lambda: popup_menu(dpy, window.id), 10)
        check("a right click opens the tray menu", menu is not None)
        if menu is not None:
            mx, my, mw, mh = geometry(dpy, menu)
            subprocess.run(["xdotool", "mousemove", str(mx + mw // 2), str(my + mh - 12)], env=env, check=True)
            time.sleep(0.3)
            subprocess.run(["xdotool", "click", "1"], env=env, check=True)
        try:
            code = app.wait(timeout=20)
        except subprocess.TimeoutExpired:
            code = None
        check("Quit ends the process with code 0", code == 0, f"code={code}")
        check("the pairing happened once without refusal", "[pair] refused" not in output())
        return 0 if not failures else 1
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if failures:
            for name in ("helper.out", "helper.err"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    print(f"--- {name} (last lines)")
                    with open(path, errors="replace") as f:
                        print("".join(f.readlines()[-40:]))
        shutil.rmtree(work, ignore_errors=True)
        print(f"{passed} passed, {len(failures)} failed", flush=True)


if __name__ == "__main__":
    sys.exit(main())
