#!/usr/bin/python3
"""The desktop application under Xvfb with the tint2 tray host and a small window manager.

It starts with its window hidden and its icon in the tray, with no page engine running and
nothing paired; a left click on the icon shows the window, whose page then pairs with the
bridge (a screenshot of it must not be blank); the page fits the window at the minimum, default and a large
size; two quick clicks on "Copy log" end with "Copy log" again; a minimized window comes
back from the tray icon and from "Open status"; a close request hides it while the bridge
keeps answering, and the hidden page polls nothing until it is shown again, when it polls at
once; "Quit" from the tray menu ends the process with code 0. A second run
starts with the bridge port taken: the page says the bridge is not reachable, and running
once a core answers on the port, without a reload.

The page is read through the page engine's remote debugging port on 127.0.0.1; the page
engine gets the shared offline switches (tests/browser-common/offline-flags.json).

Usage: tray_xvfb_test.py PATH-TO-sorvalinth-helper PATH-TO-sorvalinth-helper-headless
Needs Xvfb, tint2, xdotool, ImageMagick (import, convert) and python3-xlib. With
SORV_TEST_ARTIFACTS set to a directory, the window's screenshots are written there.
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from Xlib import X, display, protocol

BRIDGE_PORT = 8765  # the application's fixed bridge port
EMULATOR_PORT = 6010
OFFLINE_FLAGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser-common", "offline-flags.json")
SIZES = ((480, 360), (720, 560), (1280, 800))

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


def child_processes(pid):
    """The processes whose parent is pid (the page engine's, once it runs)."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    return out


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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def offline_switches():
    """The shared offline switches as one QTWEBENGINE_CHROMIUM_FLAGS value (quoted where they
    hold blanks, which the page engine's parser keeps together)."""
    with open(OFFLINE_FLAGS) as f:
        switches = json.load(f)["switches"]
    return " ".join(f'"{s}"' if " " in s else s for s in switches)


class Cdp:
    """Just enough of the DevTools protocol over a WebSocket to evaluate script in the page."""

    def __init__(self, port):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as r:
            targets = json.loads(r.read().decode())
        page = next(t for t in targets if t.get("type") == "page" and "index.html" in t.get("url", ""))
        path = page["webSocketDebuggerUrl"].split(str(port), 1)[1]
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise OSError("devtools closed the connection")
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise OSError(head.decode(errors="replace"))
        self.next_id = 0

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise OSError("devtools closed the connection")
            data += chunk
        return data

    def _send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else
                                bytes([0x80 | 126]) + n.to_bytes(2, "big") if n < 65536 else
                                bytes([0x80 | 127]) + n.to_bytes(8, "big"))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _receive(self):
        message = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(self._read(2), "big")
            elif n == 127:
                n = int.from_bytes(self._read(8), "big")
            payload = self._read(n)
            if b0 & 0x0F in (0x9, 0xA):  # ping, pong: not part of a message
                continue
            message += payload
            if b0 & 0x80:
                return json.loads(message.decode())

    def evaluate(self, expression):
        self.next_id += 1
        self._send(json.dumps({"id": self.next_id, "method": "Runtime.evaluate",
                               "params": {"expression": expression, "returnByValue": True, "awaitPromise": True}}))
        while True:
            answer = self._receive()
            if answer.get("id") == self.next_id:
                result = answer.get("result", {})
                if "exceptionDetails" in result:
                    raise RuntimeError(json.dumps(result["exceptionDetails"])[:500])
                return result.get("result", {}).get("value")

    def close(self):
        self.sock.close()


class MiniWm(threading.Thread):
    """A window manager of the few rules the test needs: maps and configures what clients ask,
    iconifies on WM_CHANGE_STATE (unmapped, WM_STATE Iconic) and keeps WM_STATE up to date, as
    a desktop's window manager does for "minimize" and "restore"."""

    def __init__(self, disp):
        super().__init__(daemon=True)
        self.dpy = display.Display(disp)
        self.root = self.dpy.screen().root
        self.wm_state = self.dpy.intern_atom("WM_STATE")
        self.change_state = self.dpy.intern_atom("WM_CHANGE_STATE")
        self.own_unmaps = set()
        self.root.change_attributes(event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        self.dpy.sync()

    def set_state(self, window, state):
        try:
            window.change_property(self.wm_state, self.wm_state, 32, [state, 0])
        except Exception:
            pass

    def run(self):
        while True:
            try:
                ev = self.dpy.next_event()
            except Exception:
                return  # the display went away: the test is over
            try:
                if ev.type == X.MapRequest:
                    ev.window.map()
                    self.set_state(ev.window, 1)  # NormalState
                elif ev.type == X.ConfigureRequest:
                    args = {}
                    for bit, name in ((X.CWX, "x"), (X.CWY, "y"), (X.CWWidth, "width"), (X.CWHeight, "height"),
                                      (X.CWBorderWidth, "border_width"), (X.CWStackMode, "stack_mode")):
                        if ev.value_mask & bit:
                            args[name] = getattr(ev, name)
                    if ev.value_mask & X.CWSibling and "stack_mode" in args:
                        args["sibling"] = ev.above
                    ev.window.configure(**args)
                elif ev.type == X.ClientMessage and ev.client_type == self.change_state:
                    if ev.data[1][0] == 3:  # IconicState
                        self.own_unmaps.add(ev.window.id)
                        ev.window.unmap()
                        self.set_state(ev.window, 3)
                elif ev.type == X.UnmapNotify:
                    if ev.window.id in self.own_unmaps and not ev.send_event:
                        self.own_unmaps.discard(ev.window.id)
                    elif ev.window.id not in self.own_unmaps:
                        self.set_state(ev.window, 0)  # WithdrawnState: the client hid it
                self.dpy.flush()
            except Exception:
                pass


class PortBlocker(threading.Thread):
    """Listens on a port and resets every connection at once."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            conn.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.join(5)


def wm_state(dpy, window):
    prop = window.get_full_property(dpy.intern_atom("WM_STATE"), X.AnyPropertyType)
    return prop.value[0] if prop is not None and len(prop.value) else None


def iconify(dpy, window):
    """What a window manager's minimize button leads to: the ICCCM iconify request."""
    root = dpy.screen().root
    event = protocol.event.ClientMessage(window=window, client_type=dpy.intern_atom("WM_CHANGE_STATE"),
                                         data=(32, [3, 0, 0, 0, 0]))
    root.send_event(event, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
    dpy.flush()


def is_within(dpy, window, focus_id):
    """Whether the window with focus_id is the window or one of its descendants."""
    try:
        w = dpy.create_resource_object("window", focus_id)
        while w is not None:
            if w.id == window.id:
                return True
            tree = w.query_tree()
            if not tree.parent or tree.parent.id == tree.root.id:
                return False
            w = tree.parent
    except Exception:
        return False
    return False


def restored(dpy, window):
    """Mapped, not iconic, top of the stack among the top-level windows, and focused."""
    if not mapped(window) or wm_state(dpy, window) == 3:
        return False
    tops = [w for w in dpy.screen().root.query_tree().children if mapped(w)]
    if not tops or tops[-1].id != window.id:
        return False
    focus = dpy.get_input_focus().focus
    return hasattr(focus, "id") and is_within(dpy, window, focus.id)


PAGE_LAYOUT = """(() => {
  const root = document.documentElement;
  const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
  const overflowing = [...document.querySelectorAll(".row, .row > *, .buttons, .activity, .top")]
    .filter((e) => e.scrollWidth > e.clientWidth + 1 || e.getBoundingClientRect().right > innerWidth + 0.5)
    .map((e) => e.className || e.tagName);
  return { width: innerWidth, height: innerHeight, scrollWidth: root.scrollWidth, scrollHeight: root.scrollHeight,
           logHeight: rect("#log").height, hintBottom: rect(".hint").bottom, overflowing };
})()"""

BRIDGE_LINE = 'document.querySelector(".sub").textContent'
GREEN_DOTS = 'document.querySelectorAll(".dot.on").length'
# Wraps the page's fetch so that every request's URL lands in window.__requests.
COUNT_REQUESTS = """(() => { if (window.__requests) return true; window.__requests = [];
  const original = window.fetch;
  window.fetch = (...args) => { window.__requests.push(String(args[0])); return original(...args); };
  return true; })()"""
COPY_LABEL = 'document.getElementById("copy-log").textContent'
COPY_CENTRE = """(() => { const r = document.getElementById("copy-log").getBoundingClientRect();
  return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()"""


class Run:
    """One run of the application on the shared display."""

    def __init__(self, helper, env, work, name):
        self.debug_port = free_port()
        env = dict(env, QTWEBENGINE_REMOTE_DEBUGGING=f"127.0.0.1:{self.debug_port}",
                   QTWEBENGINE_CHROMIUM_FLAGS=offline_switches())
        self.out_path = os.path.join(work, f"{name}.out")
        self.err_path = os.path.join(work, f"{name}.err")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([helper], env=env, stdout=out, stderr=err, cwd=work)
        self.cdp = None

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def errors(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def page(self):
        if self.cdp is None:
            def connect():
                try:
                    return Cdp(self.debug_port)
                except (OSError, StopIteration, ValueError):
                    return None
            self.cdp = wait_for(connect, 30, 0.5)
        return self.cdp

    def page_value(self, expression, default=None):
        try:
            return self.page().evaluate(expression)
        except Exception:
            return default


def screenshot(env, window, path):
    subprocess.run(["import", "-window", hex(window.id), path], env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    keep = os.environ.get("SORV_TEST_ARTIFACTS")
    if keep and os.path.exists(path):
        shutil.copy(path, keep)
    return os.path.exists(path)


def click_icon(env, icon_geometry, button):
    x, y, w, h = icon_geometry
    subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", str(button)], env=env,
                   check=True)


def choose_menu_entry(dpy, env, icon_geometry, exclude, from_top):
    """Right click on the icon, then the entry at `from_top` px below the menu's top edge
    (or, when negative, above its bottom edge)."""
    click_icon(env, icon_geometry, 3)
    menu = wait_for(lambda: popup_menu(dpy, exclude), 10)
    if menu is None:
        return False
    mx, my, mw, mh = geometry(dpy, menu)
    y = my + from_top if from_top >= 0 else my + mh + from_top
    subprocess.run(["xdotool", "mousemove", str(mx + mw // 2), str(y)], env=env, check=True)
    time.sleep(0.3)
    subprocess.run(["xdotool", "click", "1"], env=env, check=True)
    return True


def start_display(width, height):
    """A display of our own: Xvfb writes its number to the pipe once it is ready."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-noreset", "-screen", "0", f"{width}x{height}x24",
                             "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    return xvfb, ":" + number.decode().strip()


def stop_all(runs, procs, lines):
    """Ends every process of the test; after a failure, shows the last lines of each run."""
    for run in runs:
        if run.cdp is not None:
            run.cdp.close()
    for p in reversed(procs + [r.proc for r in runs]):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    if failures:
        for run in runs:
            for path in (run.out_path, run.err_path):
                if os.path.exists(path):
                    print(f"--- {os.path.basename(path)} (last lines)")
                    with open(path, errors="replace") as f:
                        print("".join(f.readlines()[-lines:]))


def main():
    helper = os.path.abspath(sys.argv[1])
    headless = os.path.abspath(sys.argv[2])
    for tool in ("Xvfb", "tint2", "xdotool", "import", "convert"):
        if not shutil.which(tool):
            print(f"missing tool {tool}: run scripts/install-test-deps", file=sys.stderr)
            return 1
    for port in (BRIDGE_PORT, EMULATOR_PORT):
        if not port_free(port):
            print(f"port {port} is in use; this test needs the application's fixed ports", file=sys.stderr)
            return 1

    work = tempfile.mkdtemp(prefix="shell-xvfb-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    procs = []
    runs = []
    try:
        # A display of our own, big enough for the largest window beside the panel.
        xvfb, disp = start_display(1600, 1000)
        procs.append(xvfb)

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
        # Say there is one desktop, or tint2 waits 15 s for a desktop-aware window manager.
        root = dpy.screen().root
        root.change_property(dpy.intern_atom("_NET_NUMBER_OF_DESKTOPS"), dpy.intern_atom("CARDINAL"), 32, [1])
        root.change_property(dpy.intern_atom("_NET_CURRENT_DESKTOP"), dpy.intern_atom("CARDINAL"), 32, [0])
        dpy.flush()
        MiniWm(disp).start()
        procs.append(subprocess.Popen(["tint2", "-c", rc_path], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not wait_for(lambda: any("tint2" in wm_class(w) for w in dpy.screen().root.query_tree().children), 10):
            print("tint2 did not start", file=sys.stderr)
            return 1

        app = Run(helper, env, work, "helper")
        runs.append(app)

        icon = wait_for(lambda: tray_icon(dpy), 30)
        check("the tray icon appears in the tray host", icon is not None)
        if icon is None:
            return 1
        icon_at = geometry(dpy, icon)

        healthy = wait_for(lambda: http_get("/healthz")[0] == 200, 30)
        check("the bridge answers /healthz", healthy)
        window = status_window(dpy)
        check("the status window is hidden after start", window is None or not mapped(window))

        # A window never shown has no page: no page engine runs and nothing pairs.
        time.sleep(2)
        check("no page engine runs before the window is first shown", child_processes(app.proc.pid) == [],
              repr(child_processes(app.proc.pid)))
        check("nothing pairs before the window is first shown", "GET /pair" not in app.output())
        with open(f"/proc/{app.proc.pid}/maps") as f:
            maps = f.read()
        check("the page engine's library is not even loaded", "libQt6WebEngineCore" not in maps)

        click_icon(env, icon_at, 1)
        window = wait_for(lambda: (lambda s: s if s is not None and mapped(s) else None)(status_window(dpy)), 15)
        check("a left click on the icon shows the status window", window is not None)
        if window is None:
            return 1
        paired = wait_for(lambda: "[req] GET /pair -> 200" in app.output(), 30)
        check("the page pairs with the bridge once shown", paired, app.output()[-2000:])
        check("no pairing was refused", "[pair] refused" not in app.output())
        g = window.get_geometry()
        check("the window is 720 x 560", (g.width, g.height) == (720, 560), f"{g.width}x{g.height}")
        name = window.get_wm_name()
        check("the window's title", name == "Sorvalinth Helper", repr(name))
        check("the shown window is focused and on top", wait_for(lambda: restored(dpy, window), 10))

        shot = os.path.join(work, "window.png")
        check("a screenshot of the shown window is not blank",
              wait_for(lambda: screenshot(env, window, shot) and colours_in(shot) > 16, 20, 0.5),
              f"colours={colours_in(shot) if os.path.exists(shot) else 'none'}")

        check("the page is reachable for inspection", app.page() is not None)
        check("the page shows the bridge running",
              wait_for(lambda: app.page_value(BRIDGE_LINE) == "v0.2.20 · local bridge running", 15),
              repr(app.page_value(BRIDGE_LINE)))
        # The page engine has the shared resolver rules: a name the rules do not exclude is
        # not found (without them the engine would answer it with loopback itself).
        probe = app.page_value('fetch("http://offline-probe.localhost:%d/healthz", {mode: "no-cors"}).then(() => "answered", '
                               '() => "not found")' % BRIDGE_PORT)
        check("the page engine resolves only the loopback names", probe == "not found", repr(probe))

        # Lines enough to fill the pane, then the three sizes.
        pair = urllib.request.Request(f"http://127.0.0.1:{BRIDGE_PORT}/pair",
                                      headers={"Origin": "http://127.0.0.1:5173"})
        with urllib.request.urlopen(pair, timeout=3) as r:
            token = json.loads(r.read().decode()).get("token", "")
        for i in range(30):
            req = urllib.request.Request(f"http://127.0.0.1:{BRIDGE_PORT}/log", method="POST",
                                         data=(f"shell layout line {i} " + "x" * 40).encode(),
                                         headers={"Authorization": f"Bearer {token}", "Content-Type": "text/plain"})
            try:
                urllib.request.urlopen(req, timeout=3).close()
            except OSError:
                pass
        wait_for(lambda: (app.page_value('document.querySelectorAll("#log .line").length') or 0) > 30, 10)
        for width, height in SIZES:
            window.configure(x=0, y=0, width=width, height=height)  # all of it on the screen
            dpy.flush()
            layout = wait_for(lambda: (lambda l: l if l and (l["width"], l["height"]) == (width, height) else None)(
                app.page_value(PAGE_LAYOUT)), 10)
            time.sleep(0.5)
            layout = app.page_value(PAGE_LAYOUT) or layout
            at = f"{width} x {height}: {layout}"
            check(f"the page fills the window at {width} x {height}", layout is not None, at)
            if layout is None:
                continue
            check(f"no page scrollbar at {width} x {height}",
                  layout["scrollHeight"] <= height and layout["scrollWidth"] <= width, at)
            check(f"the hint is inside the window at {width} x {height}", layout["hintBottom"] <= height + 0.5, at)
            check(f"no row overflows at {width} x {height}", layout["overflowing"] == [], at)
            pane_ok = (round(layout["logHeight"]) == 320 if height >= 800 else 48 <= layout["logHeight"] <= 320.5)
            check(f"the log pane takes the height that is left at {width} x {height}", pane_ok, at)
            screenshot(env, window, os.path.join(work, f"shell-{width}x{height}.png"))
        window.configure(width=720, height=560)
        dpy.flush()
        time.sleep(0.5)

        # Two quick clicks on "Copy log", as the pointer makes them.
        wx, wy, _, _ = geometry(dpy, window)
        centre = app.page_value(COPY_CENTRE)
        check("the copy button is on the page", centre is not None)
        if centre is not None:
            target = [str(wx + centre[0]), str(wy + centre[1])]
            subprocess.run(["xdotool", "mousemove", *target, "click", "1"], env=env, check=True)
            copied = wait_for(lambda: app.page_value(COPY_LABEL) == "Copied", 3, 0.05)
            check("a click on Copy log says Copied", copied, repr(app.page_value(COPY_LABEL)))
            time.sleep(0.7)
            second = time.monotonic()  # just before the click, so that the time below is no shorter
            subprocess.run(["xdotool", "click", "1"], env=env, check=True)
            # Past the first click's 1200 ms, well before the second's.
            time.sleep(0.8)
            check("still Copied 800 ms after the second click", app.page_value(COPY_LABEL) == "Copied",
                  repr(app.page_value(COPY_LABEL)))
            back = wait_for(lambda: app.page_value(COPY_LABEL) == "Copy log", 3, 0.05)
            check("Copy log again 1200 ms after the last click", back and time.monotonic() - second >= 1.15,
                  f"{time.monotonic() - second:.2f} s")
            time.sleep(1.5)
            check("the label stays Copy log", app.page_value(COPY_LABEL) == "Copy log",
                  repr(app.page_value(COPY_LABEL)))

        # Minimized, then back from the tray: by the icon, then by "Open status".
        for how in ("a left click on the icon", "Open status"):
            iconify(dpy, window)
            check(f"the window minimizes (before {how})",
                  wait_for(lambda: not mapped(window) and wm_state(dpy, window) == 3, 10))
            time.sleep(0.5)
            if how == "Open status":
                check("the tray menu opens", choose_menu_entry(dpy, env, icon_at, window.id, 12))
            else:
                click_icon(env, icon_at, 1)
            check(f"{how} brings the minimized window back, raised and focused",
                  wait_for(lambda: restored(dpy, window), 10),
                  f"mapped={mapped(window)} state={wm_state(dpy, window)}")
        screenshot(env, window, os.path.join(work, "shell-restored.png"))

        # Every request the page makes, counted from here on.
        app.page_value(COUNT_REQUESTS)
        send_close_request(dpy, window)
        check("a close request hides the window", wait_for(lambda: not mapped(window), 10))
        check("the application keeps running after the close", app.proc.poll() is None)
        time.sleep(1)
        before = app.page_value("window.__requests.length")
        time.sleep(6)  # more than the health poll's 5 s
        after = app.page_value("window.__requests.length")
        check("the hidden page polls nothing", before is not None and before == after, f"{before} -> {after}")
        click_icon(env, icon_at, 1)
        shown_at = time.monotonic()
        check("the icon shows the window again", wait_for(lambda: restored(dpy, window), 10))
        polled = wait_for(lambda: (lambda r: r if r and any("/debug-log" in u for u in r[after:]) and
                                   any("/healthz" in u for u in r[after:]) else None)(
                                       app.page_value("window.__requests")), 5, 0.05)
        check("shown again, the page polls the log and health at once",
              polled and time.monotonic() - shown_at < 2.0, f"{time.monotonic() - shown_at:.2f} s")
        send_close_request(dpy, window)
        check("a close request hides the window again", wait_for(lambda: not mapped(window), 10))
        status, body = http_get("/healthz")
        check("the bridge keeps answering after the close", status == 200 and "sorvalinth-helper" in body,
              f"{status} {body}")
        try:
            check("the health answer is the running version", json.loads(body).get("version") == "0.2.20")
        except ValueError:
            check("the health answer is JSON", False, body)

        # Quit from the tray menu: its last entry.
        check("a right click opens the tray menu", choose_menu_entry(dpy, env, icon_at, window.id, -12))
        try:
            code = app.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            code = None
        check("Quit ends the process with code 0", code == 0, f"code={code}")
        check("the pairing happened once without refusal", "[pair] refused" not in app.output())
        wait_for(lambda: tray_icon(dpy) is None, 10)

        # Second run: another program holds the bridge port and drops every connection, so the
        # server task fails to bind and the page meets no bridge.
        blocker = PortBlocker(BRIDGE_PORT)
        app = Run(helper, env, work, "helper-blocked")
        runs.append(app)
        icon = wait_for(lambda: tray_icon(dpy), 30)
        check("the tray icon appears again", icon is not None)
        if icon is None:
            return 1
        icon_at = geometry(dpy, icon)
        check("the server task reports its bind failure", wait_for(lambda: "[helper]" in app.errors(), 15),
              app.errors()[-500:])
        click_icon(env, icon_at, 1)
        window = wait_for(lambda: (lambda s: s if s is not None and mapped(s) else None)(status_window(dpy)), 15)
        check("the window shows without a bridge", window is not None)
        if window is None:
            return 1
        line = wait_for(lambda: (lambda t: t if t and "not reachable" in t else None)(app.page_value(BRIDGE_LINE)),
                        15)
        check("the page says the bridge is not reachable", line == "v0.1.0 · local bridge not reachable",
              repr(app.page_value(BRIDGE_LINE)))
        check("no green dot without a bridge", app.page_value(GREEN_DOTS) == 0, repr(app.page_value(GREEN_DOTS)))
        time.sleep(0.5)
        screenshot(env, window, os.path.join(work, "shell-720x560-not-reachable.png"))
        app.page_value("window.__sameDocument = true")

        # A core answers on the port now: the page follows without a reload.
        blocker.close()
        core = subprocess.Popen([headless], env={"PATH": env.get("PATH", "/usr/bin"), "HOME": home},
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(core)
        check("the core answers on the bridge port", wait_for(lambda: http_get("/healthz")[0] == 200, 20))
        check("the page says the bridge is running again",
              wait_for(lambda: app.page_value(BRIDGE_LINE) == "v0.2.20 · local bridge running", 15),
              repr(app.page_value(BRIDGE_LINE)))
        check("the bridge dots are green again", (app.page_value(GREEN_DOTS) or 0) >= 2)
        check("the page was not reloaded", app.page_value("window.__sameDocument") is True)
        screenshot(env, window, os.path.join(work, "shell-720x560-recovered.png"))
        check("Quit ends the second run", choose_menu_entry(dpy, env, icon_at, window.id, -12)
              and app.proc.wait(timeout=20) == 0)
        return 0 if not failures else 1
    finally:
        stop_all(runs, procs, 40)
        shutil.rmtree(work, ignore_errors=True)
        print(f"{passed} passed, {len(failures)} failed", flush=True)


if __name__ == "__main__":
    sys.exit(main())
