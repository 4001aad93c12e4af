"""The built pages over plain HTTP on a free loopback port, for the WebKitGTK checks."""
import http.server
import socketserver
import threading


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve_pages(root):
    handler = lambda *a, **k: Quiet(*a, directory=root, **k)  # noqa: E731
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
