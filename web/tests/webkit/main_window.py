#!/usr/bin/python3
"""The signed-in main window in the product's real web view (WebKitGTK), at the window's 640 x 560.

Loads the built main page from the app:// scheme, as the shell serves it, with a "dorima" message handler that answers like the core for a
stored session (one recording waiting in the queue) and a stand-in for the service on the port
the pages were built with (a free plan with pay-as-you-go offered, an account without a
password, so the password reminder shows too). Checks what WebKit lays out: with the page at its
top, the status, the hotkey row, the plan block and the queue row lie inside the window; a key
refused by the hotkey picker is said in a line that moves none of them; a real click on each
select opens the page's dark list, never the engine's own; check boxes are drawn in the window's
colours; with the notice that pasting is unavailable the four stay inside; the console says nothing of preloaded
files left unused.

    DORIMA_WEBKIT_SERVICE_PORT=PORT /usr/bin/python3 tests/webkit/main_window.py DIST_DIR
    (needs an X display). DORIMA_WEBKIT_SHOTS=DIR (default /tmp) keeps main-640x560.png,
    main-640x560-refused.png and main-640x560-no-paste.png.
"""
import base64
import http.server
import json
import mimetypes
import os
import socketserver
import subprocess
import sys
import tempfile
import threading

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("JavaScriptCore", "4.1")
gi.require_version("Soup", "3.0")
from gi.repository import Gio, GLib, Gtk, JavaScriptCore, Soup, WebKit2  # noqa: E402
from step_runner import run_steps  # noqa: E402

WIDTH, HEIGHT = 640, 560

BILLING = {
    "plan": "free", "legacy_unlimited": False, "active_until": None,
    "quota": {"used_audio_seconds": 28, "monthly_audio_seconds": 1200,
              "daily_used_audio_seconds": 28, "daily_audio_seconds": None},
    "payg": {"available": True, "enabled": False, "kopeks_per_minute": 250,
             "used_kopeks_this_month": 0, "monthly_cap_kopeks": 50000},
}


class Service(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        for name, value in [("Access-Control-Allow-Origin", "*"), ("Access-Control-Allow-Headers", "Authorization, Content-Type"),
                            ("Access-Control-Allow-Methods", "GET, POST, OPTIONS"),
                            ("Content-Type", "application/json"), ("Content-Length", str(len(data)))]:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_OPTIONS(self):
        self.answer(200, {})

    def do_GET(self):
        self.answer(200, BILLING) if self.path == "/billing/status" else self.answer(404, {"error": "not_found"})

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path == "/auth/check-email":
            self.answer(200, {"exists": True, "hasPassword": False})
        else:  # the queued recording's upload finds the service unwell and stays queued
            self.answer(503, {"error": "unavailable"})


def serve_pages_as_the_shell(root):
    """app://localhost/… from the built files, a secure scheme allowed to ask the service (CORS),
    never cached (so a preload is a fetch of its own, as in the shell)."""
    def answer(request):
        path = os.path.normpath(os.path.join(root, request.get_path().lstrip("/")))
        found = path.startswith(root + os.sep) and os.path.isfile(path)
        data = open(path, "rb").read() if found else b"not found"
        response = WebKit2.URISchemeResponse.new(Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data)), len(data))
        response.set_status(200 if found else 404, None)
        mime = (mimetypes.guess_type(path)[0] if found else None) or "text/plain"
        response.set_content_type(mime)
        headers = Soup.MessageHeaders.new(Soup.MessageHeadersType.RESPONSE)
        headers.append("Cache-Control", "no-store")
        headers.append("Content-Type", mime)
        response.set_http_headers(headers)
        request.finish_with_response(response)

    context = WebKit2.WebContext.get_default()
    context.register_uri_scheme("app", answer)
    security = context.get_security_manager()
    security.register_uri_scheme_as_secure("app")
    security.register_uri_scheme_as_cors_enabled("app")


def serve_service(port):
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    server = socketserver.ThreadingTCPServer(("127.0.0.1", port), Service)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


WAV = base64.b64encode(b"RIFF\x24\x00\x00\x00WAVEfmt " + bytes(28)).decode()

# What the core answers; any other command answers null.
CORE = {
    "get_auth_token": "token-of-the-stored-session",
    "get_auth_email": "new.user@example.com",
    "check_accessibility": True,
    "get_hotkey": "F5",
    "get_hotkey_route": {"route": "x11", "trigger": "F5", "hint": ""},
    "get_style": "clean",
    "get_input_options": {"hotkey_mode": "toggle", "paste_chord": "auto", "restore_clipboard": True},
    "pending_list": [{"id": "take-1", "style": "clean", "created_at": 1765900000000, "retry_count": 1,
                      "last_tried_at": None, "last_error": None, "text": None}],
    "pending_load": {"$bytes": WAV},
    "history_list": [],
    "app:version": "2.0.0-45",
    "is_recording": False,
    "get_paste_permission": "granted",
}

PRELUDE = """
await new Promise((r) => { const t = () => window.__dorimaMain ? r() : setTimeout(t, 20); t(); });
const visible = (id) => { const e = document.getElementById(id); return e && !e.closest("[hidden]"); };
// Signed in, the plan and the queue drawn, the fonts in: then the boxes stand still for ten frames.
await new Promise((r) => { const t = () => ["app-main", "billing-row", "pending-row", "set-password-banner"].every(visible)
  && document.getElementById("pending-items").children.length > 0 ? r() : setTimeout(t, 20); t(); });
await document.fonts.ready;
window.__t = {
  boxes: () => Object.fromEntries([["status", "#status"], ["hotkey", ".row--hotkey"], ["plan", "#billing-row"],
    ["queue", "#pending-row"]].map(([name, selector]) => {
      const b = document.querySelector(selector).getBoundingClientRect();
      return [name, [b.left, b.top, b.right, b.bottom].map((v) => Math.round(v * 10) / 10)];
    })),
  still: () => new Promise((done) => {
    let last = "", same = 0;
    const check = () => { const now = JSON.stringify(__t.boxes()); same = now === last ? same + 1 : 0; last = now;
      same >= 10 ? done() : requestAnimationFrame(check); };
    requestAnimationFrame(check);
  }),
};
await __t.still();
return "ok";
"""

SELECTS = ["hotkey-mode-picker", "paste-chord-picker", "style-picker"]


def click_at(view, point):
    """A real click (XTest) at a point of the page."""
    x, y = view.get_window().get_origin()[1:]
    subprocess.run(["xdotool", "mousemove", str(int(x + point[0])), str(int(y + point[1])), "click", "1"], check=True)


def select_steps(select_id):
    return [
        (f"{select_id} shown for a click", f"""
            const s = document.getElementById("{select_id}"); s.scrollIntoView({{ block: "center" }}); await __t.still();
            const b = s.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2];
         """, lambda r: isinstance(r, list), None, click_at),
        (f"{select_id}: a click opens the page's list", f"""
            const end = Date.now() + 5000;
            await new Promise((r) => {{ const t = () => document.querySelector(".select-menu") || Date.now() > end ? r() : setTimeout(t, 20); t(); }});
            const menu = document.querySelector(".select-menu");
            if (!menu) return "no list of the page";
            const result = [menu.getAttribute("aria-label") === document.getElementById("{select_id}").getAttribute("aria-label"),
                            getComputedStyle(menu).backgroundColor];
            document.body.dispatchEvent(new MouseEvent("mousedown", {{ bubbles: true }}));
            return result;
         """, lambda r: r == [True, "rgb(31, 35, 44)"], None, None),
    ]


STEPS = [
    # (name, script returning a JSON-able result, check of that result, picture to keep, then with the view and result)
    ("status, hotkey, plan and queue inside the window at the top", """
        window.scrollTo(0, 0); await __t.still();
        const boxes = __t.boxes();
        const outside = Object.entries(boxes).filter(([, [l, t, r, b]]) => l < 0 || t < 0 || r > innerWidth || b > innerHeight)
          .map(([name]) => name);
        return { size: [innerWidth, innerHeight], scrollY, outside, boxes };
     """, lambda r: r["size"] == [WIDTH, HEIGHT] and r["scrollY"] == 0 and r["outside"] == [], "main-640x560", None),
    ("a bare letter is refused in a line that moves nothing", """
        const before = __t.boxes();
        document.getElementById("hotkey-picker").click();
        window.dispatchEvent(new KeyboardEvent("keydown", { key: "a", code: "KeyA", bubbles: true, cancelable: true }));
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const line = document.getElementById("hotkey-error");
        const box = line.getBoundingClientRect();
        await __t.still();
        return { text: line.hidden ? null : line.textContent, moved: JSON.stringify(__t.boxes()) !== JSON.stringify(before),
                 inside: box.top >= 0 && box.bottom <= innerHeight && box.right <= innerWidth,
                 label: document.getElementById("hotkey-picker-label").textContent };
     """, lambda r: r == {"text": "Одна буквенная клавиша будет перехвачена во всех программах — добавьте Ctrl, Alt или Super",
                         "moved": False, "inside": True, "label": "F5"}, "main-640x560-refused", None),
    ("the pay-as-you-go box drawn in the window's colours", """
        window.scrollTo(0, 0);
        const box = document.getElementById("billing-payg-checkbox");
        // Read once the box's own transition has run.
        const look = async () => { await Promise.all(box.getAnimations().map((a) => a.finished));
          const c = getComputedStyle(box); return [c.appearance || c.webkitAppearance, c.backgroundColor, c.borderRadius]; };
        const unchecked = await look(); box.checked = true; const checked = await look(); box.checked = false;
        return [unchecked, checked];
     """, lambda r: r == [["none", "rgb(18, 21, 27)", "5px"], ["none", "rgb(124, 108, 240)", "5px"]], None,
     lambda view, value: CORE.update(check_accessibility=False)),
    ("with the notice that pasting is unavailable, the four still inside", """
        window.dispatchEvent(new Event("focus"));
        await new Promise((r) => { const t = () => !document.getElementById("accessibility-row").hidden ? r() : setTimeout(t, 20); t(); });
        window.scrollTo(0, 0); await __t.still();
        const outside = Object.entries(__t.boxes()).filter(([, [l, t, r, b]]) => l < 0 || t < 0 || r > innerWidth || b > innerHeight)
          .map(([name]) => name);
        return { outside, notice: document.querySelector("#accessibility-row .row__title").textContent };
     """, lambda r: r == {"outside": [], "notice": "Автоматическая вставка недоступна"}, "main-640x560-no-paste", None),
] + [step for select_id in SELECTS for step in select_steps(select_id)]


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    serve_pages_as_the_shell(os.path.abspath(sys.argv[1]))
    service = serve_service(int(os.environ["DORIMA_WEBKIT_SERVICE_PORT"]))
    shots = os.environ.get("DORIMA_WEBKIT_SHOTS", "/tmp")
    os.makedirs(shots, exist_ok=True)

    # The page's console reaches the standard error the web process inherits: a file here.
    console = tempfile.TemporaryFile()
    saved_stderr = os.dup(2)
    sys.stderr.flush()
    os.dup2(console.fileno(), 2)

    manager = WebKit2.UserContentManager()
    calls = []

    def on_message(manager, value, reply):
        cmd = json.loads(value.to_string())["cmd"]
        calls.append(cmd)
        answer = json.dumps({"ok": True, "value": CORE.get(cmd)})
        reply.return_value(JavaScriptCore.Value.new_string(value.get_context(), answer))
        return True

    manager.connect("script-message-with-reply-received::dorima", on_message)
    engine_lists = []
    manager.register_script_message_handler_with_reply("dorima", None)
    view = WebKit2.WebView.new_with_user_content_manager(manager)
    view.get_settings().set_enable_write_console_messages_to_stdout(True)
    view.connect("show-option-menu", lambda view, menu, *rest: (engine_lists.append(menu.get_n_items()), True)[1])
    window = Gtk.Window()
    view.set_size_request(WIDTH, HEIGHT)
    window.set_resizable(False)
    window.add(view)
    window.show_all()

    results = []
    failures = []
    steps = [("signed in", PRELUDE, lambda r: r == "ok", None, None)] + STEPS

    def finish():
        # WebKit tells of an unused preload a few seconds after the load.
        GLib.timeout_add(4000, Gtk.main_quit)

    def loaded(view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            view.disconnect(handler)
            run_steps(view, steps, results, failures, finish, shots)

    handler = view.connect("load-changed", loaded)
    GLib.timeout_add_seconds(60, lambda: (failures.append("timed out"), Gtk.main_quit()))
    view.load_uri("app://localhost/index.html")
    Gtk.main()

    sys.stderr.flush()
    os.dup2(saved_stderr, 2)
    console.seek(0)
    console_text = console.read().decode(errors="replace")
    print(f"WebKitGTK {WebKit2.get_major_version()}.{WebKit2.get_minor_version()}.{WebKit2.get_micro_version()}")
    for name, value, ok in results:
        print(f"{'ok  ' if ok else 'FAIL'} main window: {name}: {json.dumps(value, ensure_ascii=False)}")
    unused = [line for line in console_text.splitlines() if "preload" in line.lower()]
    print(f"{'ok  ' if not unused else 'FAIL'} main window: no unused preload in the console: {unused}")
    if unused:
        failures.append("unused preload")
    if engine_lists:
        failures.append(f"the engine opened its own list of a select {len(engine_lists)} times")
    if "set_hotkey" in calls:
        failures.append("a refused key reached set_hotkey")
    service.shutdown()
    if failures or len(results) != len(steps):
        print(f"failed: {', '.join(failures) or 'not every step ran'}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
