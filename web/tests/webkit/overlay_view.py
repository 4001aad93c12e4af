#!/usr/bin/python3
"""The overlay page in the product's real web view (WebKitGTK), at the overlay window's size.

Loads the built overlay page in a transparent 460 x 122 WebKitGTK view whose "dorima" message
handler answers like the shell, sends it the main window's events and checks what WebKit lays out:
the long preview line comes to rest with its end at the row's right edge, animations run only
while shown, and a hidden panel asks for no animation frame and runs no timer; the level bars
follow the input level; the hotkey's caps fit the foot; the longest messages stand whole and
still inside the panel.

    /usr/bin/python3 tests/webkit/overlay_view.py DIST_DIR   (needs an X display)
    DORIMA_WEBKIT_SHOTS=DIR keeps a picture of each shown state.
"""
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("JavaScriptCore", "4.1")
from pages_server import serve_pages  # noqa: E402
from step_runner import run_steps  # noqa: E402
from gi.repository import Gdk, GLib, Gtk, JavaScriptCore, WebKit2  # noqa: E402


# Helpers defined in the page once; every step below may use them.
PRELUDE = """
window.__t = {
  emit: (event, payload) => window.__dorimaEvent({ event, payload }),
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  // Resolves once the panel's opacity reads `value` (its 0.24 s transition may be slowed by a busy machine).
  opacity: (value) => new Promise((r) => { const t = () => getComputedStyle(document.getElementById("panel")).opacity === value ? r() : setTimeout(t, 20); t(); }),
  frames: (n) => new Promise((r) => { const f = () => (--n <= 0 ? r() : requestAnimationFrame(f)); requestAnimationFrame(f); }),
  // Resolves once the line has stood still for ten frames.
  rest: () => new Promise((done) => {
    const text = document.getElementById("text"); let last = null, still = 0;
    const check = () => { still = text.style.transform === last ? still + 1 : 0; last = text.style.transform;
      still >= 10 ? done() : requestAnimationFrame(check); };
    requestAnimationFrame(check);
  }),
  edges: () => { const t = document.getElementById("text").getBoundingClientRect();
    const r = document.querySelector(".transcript").getBoundingClientRect();
    return { overflow: t.width - r.width, endGap: t.right - r.right }; },
  animations: () => document.getAnimations().filter((a) => a.animationName).map((a) => a.animationName + ":" + a.playState).sort(),
  bars: () => [...document.querySelectorAll(".waveform > i")].map((b) => Math.round(b.getBoundingClientRect().height * 10) / 10),
  // Every line box of the message, and whether each lies inside the panel's padding box.
  lines: () => { const m = document.getElementById("message"); const range = document.createRange(); range.selectNodeContents(m);
    const p = document.getElementById("panel").getBoundingClientRect(); const s = getComputedStyle(document.getElementById("panel"));
    const box = { left: p.left + parseFloat(s.paddingLeft), right: p.right - parseFloat(s.paddingRight),
                  top: p.top + parseFloat(s.paddingTop), bottom: p.bottom - parseFloat(s.paddingBottom) };
    const rects = [...range.getClientRects()];
    const tops = [...new Set(rects.map((r) => Math.round(r.top)))];
    return { count: tops.length, inside: rects.every((r) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5),
             fits: m.scrollHeight <= m.clientHeight, font: getComputedStyle(m).fontSize,
             key: rects.map((r) => [r.left, r.top, r.width].map(Math.round).join(",")).join(";") }; },
  // Counts what the page asks of the engine from now on.
  count: () => { const c = { frames: 0 }; const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (f) => { c.frames++; return raf(f); }; return c; },
};
return "ok";
"""

LONG = "Договорились встретиться в понедельник в десять утра, чтобы обсудить план на квартал"
# The longest messages the product sends.
QUOTA = "Закончилась бесплатная квота на месяц. Перейдите на Pro в настройках."
READY = "Готово отложенных текстов: 3 — все в буфере обмена, по порядку. Последний: «" + LONG[:60] + "…»"


def message_step(name, text, tone, picture):
    return (name, f"""
        __t.emit("overlay-state", {{ state: "recording", text: {json.dumps(LONG)} }});
        await __t.frames(3);
        __t.emit("overlay-message", {{ text: {json.dumps(text)}, tone: {json.dumps(tone)} }});
        const first = __t.lines();
        await __t.frames(2); await __t.sleep(300);
        const later = __t.lines();
        const hidden = ["text", "timer"].map((id) => document.getElementById(id).getClientRects().length === 0);
        return [document.body.dataset.state, document.getElementById("message").textContent === {json.dumps(text)},
                later.fits, later.inside, later.count, later.font, first.key === later.key, hidden,
                document.getElementById("text").style.transform, __t.animations(),
                getComputedStyle(document.getElementById("state-text")).color];
     """, lambda r: r[:4] == ["message", True, True, True] and 1 <= r[4] <= 5 and r[6:10] == [True, [True, True], "", []]
        and (len(text) < 200 or r[5] != "14px"), picture)

# (name, script returning a JSON-able result, check of that result, picture to keep)
STEPS = [
    ("transparent until shown", """
        return [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor,
                getComputedStyle(document.getElementById("panel")).opacity];
     """, lambda r: r == ["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)", "0"], None),
    ("idle shown, nothing moves", """
        __t.emit("overlay-visible", true); await __t.opacity("1");
        return [getComputedStyle(document.getElementById("panel")).opacity, __t.animations()];
     """, lambda r: r == ["1", []], "idle"),
    ("long preview rests with its end at the row's right edge", f"""
        __t.emit("overlay-state", {{ state: "recording", text: "" }});
        __t.emit("overlay-state", {{ state: "recording", text: {json.dumps(LONG)} }});
        await __t.frames(2); await __t.rest(); await __t.sleep(600);
        const e = __t.edges();
        return [e.overflow > 100, Math.abs(e.endGap) < 1, e.endGap, [innerWidth, innerHeight], __t.animations().length, document.getElementById("timer").textContent];
     """, lambda r: r[:2] == [True, True] and r[3] == [460, 122] and r[4] == 1, "recording"),
    ("hidden: no frame, no timer, animations paused", f"""
        __t.emit("overlay-visible", false);
        await __t.opacity("0");
        const shown = document.getElementById("timer").textContent;
        const c = __t.count();
        __t.emit("overlay-state", {{ state: "recording", text: {json.dumps(LONG + " и ещё немного")} }});
        await __t.sleep(1500);
        return [c.frames, document.getElementById("timer").textContent === shown, [...new Set(__t.animations().map((a) => a.split(":")[1]))]];
     """, lambda r: r == [0, True, ["paused"]], None),
    ("shown again: the timer resumes from its start, the line glides on", """
        const before = document.getElementById("timer").textContent;
        const c = __t.count();
        __t.emit("overlay-visible", true);
        await __t.opacity("1"); await __t.rest();
        const e = __t.edges();
        return [before, document.getElementById("timer").textContent, c.frames > 0, Math.abs(e.endGap) < 1];
     """, lambda r: r[1] != r[0] and r[2:] == [True, True], None),
    ("transcribing with a warn chip", """
        __t.emit("overlay-quota", { label: "Pro 82%", tone: "warn" });
        __t.emit("overlay-state", { state: "transcribing", text: "Привет! Это проверка расшифровки." });
        await __t.frames(2); await __t.rest();
        return [__t.animations(), getComputedStyle(document.getElementById("quota")).color, __t.edges().endGap < 0];
     """, lambda r: r == [["spin:running"], "rgb(245, 165, 36)", True], "transcribing-warn"),
    ("recording: silence lies flat and still, a level raises the bars, the hotkey's caps fit", """
        __t.emit("overlay-hotkey", { keys: ["Ctrl", "Shift", "Space"], mode: "toggle", cancel: "Esc" });
        __t.emit("overlay-state", { state: "idle", text: "" });
        __t.emit("overlay-state", { state: "recording", text: "" });
        for (let i = 0; i < 12; i++) __t.emit("audio-level", 0.02);
        await __t.sleep(200);
        const silent = __t.bars();
        for (const level of [0.3, 0.9, 0.5, 0.7, 1, 0.4, 0.8]) { __t.emit("audio-level", level); await __t.sleep(70); }
        await __t.sleep(200);
        const spoken = __t.bars();
        const hint = document.getElementById("hint"), foot = document.querySelector(".foot");
        return [new Set(silent).size, Math.max(...spoken) > silent[0] * 4, __t.animations(), hint.textContent,
                hint.scrollWidth <= hint.clientWidth, foot.scrollWidth <= foot.clientWidth,
                document.getElementById("cancel").getClientRects().length > 0, silent[0], spoken];
     """, lambda r: r[:7] == [1, True, ["pulse:running"], "Нажмите Ctrl+Shift+Space — отправим", True, True, True], "recording-levels"),
    ("the longest hotkey gives way to nothing outside the foot", """
        __t.emit("overlay-hotkey", { keys: ["Ctrl", "Alt", "Shift", "Super", "MediaPlayPause"], mode: "toggle", cancel: "Esc" });
        const foot = document.querySelector(".foot").getBoundingClientRect();
        const inside = [...document.querySelectorAll(".foot kbd, #cancel")].every((e) => { const r = e.getBoundingClientRect();
          return r.width === 0 || (r.left >= foot.left - 0.5 && r.right <= foot.right + 0.5); });
        const cancel = document.getElementById("cancel").getBoundingClientRect();
        __t.emit("overlay-hotkey", { keys: ["Ctrl", "Shift", "Space"], mode: "toggle", cancel: "Esc" });
        return [inside, cancel.right <= foot.right + 0.5 && cancel.width > 0];
     """, lambda r: r == [True, True], None),
    message_step("the quota message stands whole and still", QUOTA, "error", "message-quota"),
    message_step("the ready texts message stands whole and still", READY, "success", "message-ready"),
    # The longest the page takes: the font steps down until it fits.
    message_step("a message of the longest length fits at a smaller size", (LONG + ". ") * 3 + LONG[:300 - 3 * (len(LONG) + 2)], "notice", "message-longest"),
    ("the next state ends the message", """
        __t.emit("overlay-state", { state: "idle", text: "" });
        return [document.body.dataset.state, document.body.dataset.tone ?? null, document.getElementById("message").getClientRects().length,
                document.getElementById("hint").textContent];
     """, lambda r: r == ["idle", None, 0, "Нажмите Ctrl+Shift+Space, чтобы записать"], None),
]


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    pages = serve_pages(os.path.abspath(sys.argv[1]))
    shots = os.environ.get("DORIMA_WEBKIT_SHOTS")
    if shots:
        os.makedirs(shots, exist_ok=True)

    manager = WebKit2.UserContentManager()
    calls = []

    def on_message(manager, value, reply):
        calls.append(json.loads(value.to_string())["cmd"])
        reply.return_value(JavaScriptCore.Value.new_string(value.get_context(), '{"ok":true,"value":null}'))
        return True

    manager.connect("script-message-with-reply-received::dorima", on_message)
    manager.register_script_message_handler_with_reply("dorima", None)
    view = WebKit2.WebView.new_with_user_content_manager(manager)
    view.set_background_color(Gdk.RGBA(0, 0, 0, 0))
    window = Gtk.Window()
    visual = window.get_screen().get_rgba_visual()
    if visual:
        window.set_visual(visual)
    window.set_app_paintable(True)
    view.set_size_request(460, 122)
    window.set_resizable(False)
    window.add(view)
    window.show_all()

    results = []
    failures = []
    steps = [("prelude", PRELUDE, lambda r: r == "ok", None)] + STEPS

    def loaded(view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            view.disconnect(handler)
            # The page's module may still be on its way when the load is reported finished.
            ready = "await new Promise(r => { const t = () => window.__dorimaEvent ? r() : setTimeout(t, 20); t(); });"
            run_steps(view, steps, results, failures, Gtk.main_quit, shots, "webkit-overlay-{}.png",
                      WebKit2.SnapshotOptions.TRANSPARENT_BACKGROUND, ready)

    handler = view.connect("load-changed", loaded)
    GLib.timeout_add_seconds(60, lambda: (failures.append("timed out"), Gtk.main_quit()))
    view.load_uri(f"http://127.0.0.1:{pages.server_address[1]}/overlay.html")
    Gtk.main()

    print(f"WebKitGTK {WebKit2.get_major_version()}.{WebKit2.get_minor_version()}.{WebKit2.get_micro_version()}")
    for name, value, ok in results:
        print(f"{'ok  ' if ok else 'FAIL'} overlay: {name}: {json.dumps(value, ensure_ascii=False)}")
    if calls != ["shell:ready"]:
        failures.append(f"the page called {calls}, expected only the bridge's ready")
    pages.shutdown()
    if failures or len(results) != len(steps):
        print(f"failed: {', '.join(failures) or 'not every step ran'}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
