#!/usr/bin/python3
"""The network failure texts of the service client, in the product's real web view (WebKitGTK).

WebKit words a refused or dropped connection and every abort differently from Chromium; this
loads the built main page in a WebKitGTK web view and checks that the service client's HTTP layer
reports each kind of failure with a text the network-error classifier recognises.

    /usr/bin/python3 tests/webkit/failure_texts.py DIST_DIR      (needs an X display, e.g. under scripts/test-env)
"""
import http.server
import json
import os
import socket
import socketserver
import struct
import sys
import threading
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from pages_server import serve_pages  # noqa: E402
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402


class Misbehaving(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        cors = [("Access-Control-Allow-Origin", "*")]
        if self.path == "/stall":  # accepts, never answers
            time.sleep(30)
            return
        self.send_response(200)
        for name, value in cors + [("Content-Type", "application/x-ndjson"), ("Transfer-Encoding", "chunked")]:
            self.send_header(name, value)
        self.end_headers()
        if self.path == "/drop-headers":  # the answer's head, then the connection breaks
            self.wfile.flush()
            time.sleep(0.2)
            self.connection.shutdown(socket.SHUT_RDWR)
            self.connection.close()
            return
        # A processed fragment without the raw text before it, for a break that leaves only that.
        line = b'{"type":"delta","text":"d"}\n' if self.path == "/drop-delta" else b'{"type":"raw","text":"r"}\n'
        self.wfile.write(b"%x\r\n%s\r\n" % (len(line), line))
        self.wfile.flush()
        if self.path == "/stall-body":  # one line, then silence
            time.sleep(30)
        elif self.path in ("/drop-body", "/drop-delta", "/reset-body"):  # one line, then the connection breaks mid-body
            time.sleep(0.2)
            if self.path == "/reset-body":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                self.connection.shutdown(socket.SHUT_RDWR)
            self.connection.close()


def serve_misbehaving():
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Misbehaving)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# Each case runs in the page: `s` is the service client; the result is the failure's text, or
# "ok " and the stream's result. `network` cases must give a text the classifier recognises.
def fetch_case(path, read=False, limit=None):
    signal = ", {signal: l.signal}" if limit else ""
    on_chunk = "{onChunk: l.touch}" if limit else "{}"
    body = f"const r = await s.httpFetch({path}{signal});"
    body += (f" return await s.readTranscriptStream(r, {on_chunk}).then(x => 'ok ' + JSON.stringify(x), e => s.errorText(e));"
             if read else " return 'ok';")
    if limit:
        body = f"const l = s.createTimeLimit({limit}); try {{ {body} }} catch (e) {{ return s.errorText(e); }} finally {{ l.clear(); }}"
    else:
        body = f"try {{ {body} }} catch (e) {{ return s.errorText(e); }}"
    return body


CASES = [
    # (name, text expected in the result, must be a recognised network failure)
    ("refused connection", "Failed to fetch (TypeError: Load failed)", True,
     fetch_case("`http://127.0.0.1:${refused}/`")),
    ("unknown host", "Failed to fetch", True, fetch_case("'http://no-such-host.invalid/'")),
    ("time limit before the answer", "TimeoutError (AbortError: Fetch is aborted)", True,
     fetch_case("`${odd}/stall`", limit="300")),
    ("idle limit during the stream", "TimeoutError (AbortError: Fetch is aborted)", True,
     fetch_case("`${odd}/stall-body`", read=True, limit="10000, 300")),
    # WebKit reports a connection closed mid-body as a clean end: what arrived is kept...
    ("connection closed during the stream", 'ok {"raw":"r","text":"","done":false}', False,
     fetch_case("`${odd}/drop-body`", read=True)),
    # ...and an answer that brought nothing is a network failure, not an empty transcript.
    ("connection closed before the first line", 'Failed to fetch (the answer ended before "done")', True,
     fetch_case("`${odd}/drop-headers`", read=True)),
    # ...and so is one that brought only a fragment of the processed text.
    ("connection closed after a processed fragment", 'Failed to fetch (the answer ended before "done")', True,
     fetch_case("`${odd}/drop-delta`", read=True)),
    # A reset leaves WebKit's read pending; the idle limit ends it.
    ("connection reset during the stream", "TimeoutError", True,
     fetch_case("`${odd}/reset-body`", read=True, limit="10000, 1000")),
]

NETWORK_MARKERS = ["failed to fetch", "networkerror", "econnrefused", "enotfound", "signal is aborted",
                   "timeouterror", "fetch failed"]


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    pages = serve_pages(os.path.abspath(sys.argv[1]))
    odd = serve_misbehaving()
    page_url = f"http://127.0.0.1:{pages.server_address[1]}/index.html"
    odd_url = f"http://127.0.0.1:{odd.server_address[1]}"
    refused = closed_port()

    view = WebKit2.WebView()
    window = Gtk.Window()
    window.add(view)
    window.show_all()
    results = []
    failures = []

    def run_case(index):
        if index == len(CASES):
            Gtk.main_quit()
            return
        name, expected, network, body = CASES[index]
        # The page's module may still be on its way when the load is reported finished.
        ready = "await new Promise(r => { const t = () => window.__dorimaMain ? r() : setTimeout(t, 20); t(); });"
        script = f"{ready} const s = window.__dorimaMain.service; const odd = {json.dumps(odd_url)}; const refused = {refused}; {body}"

        def done(view, result):
            try:
                text = view.call_async_javascript_function_finish(result).to_string()
            except GLib.Error as error:
                text = f"script error: {error.message}"
            recognised = any(m in text.lower() for m in NETWORK_MARKERS)
            ok = expected in text and (recognised or not network)
            results.append((name, text, ok))
            if not ok:
                failures.append(name)
            run_case(index + 1)

        view.call_async_javascript_function(script, -1, None, None, None, None, done)

    def loaded(view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            view.disconnect(handler)
            run_case(0)

    handler = view.connect("load-changed", loaded)
    GLib.timeout_add_seconds(60, lambda: (failures.append("timed out"), Gtk.main_quit()))
    view.load_uri(page_url)
    Gtk.main()

    print(f"WebKitGTK {WebKit2.get_major_version()}.{WebKit2.get_minor_version()}.{WebKit2.get_micro_version()}")
    for name, text, ok in results:
        print(f"{'ok  ' if ok else 'FAIL'} {name}: {text}")
    pages.shutdown()
    odd.shutdown()
    if failures or len(results) != len(CASES):
        print(f"failed: {', '.join(failures) or 'not every case ran'}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
