#!/usr/bin/python3
"""A desktop of the tests' own behind the real xdg-desktop-portal front end: the impl side of
GlobalShortcuts and RemoteDesktop, under its own bus name (see dorima-test.portal).

    portal_backend.py RECORD_FILE

Every call is appended to RECORD_FILE as one JSON object a line. The tests steer it through
org.dorima.TestPortalBackend.Control on /control: Activate/Deactivate a shortcut, RefuseNext
permission, HoldNext permission dialog open until Answer(granted), CloseSessions, ChangeTrigger,
Dialogs (how many permission dialogs were "shown").
Restore tokens: every started remote desktop session gets one; a SelectDevices that brings a
valid one (as restore_token or restore_data) starts without a dialog and gets a fresh token.
"""
import json
import subprocess
import sys
import time
import uuid

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.dorima.TestPortalBackend"
DESKTOP_PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.impl.portal.GlobalShortcuts"
REMOTE = "org.freedesktop.impl.portal.RemoteDesktop"
REQUEST = "org.freedesktop.impl.portal.Request"
SESSION = "org.freedesktop.impl.portal.Session"
CONTROL = "org.dorima.TestPortalBackend.Control"
PROPERTIES = "org.freedesktop.DBus.Properties"


def plain(value):
    """dbus-python values as JSON."""
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, (int, dbus.Byte)):
        return int(value)
    if isinstance(value, float):
        return float(value)
    return str(value)


class Recorder:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1)

    def __call__(self, event, **fields):
        fields["event"] = event
        self.file.write(json.dumps(plain(fields), ensure_ascii=False) + "\n")


class Request(dbus.service.Object):
    def __init__(self, bus, path, record):
        super().__init__(bus, path)
        self.record = record
        self.path = path

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        self.record("request-close", handle=self.path)
        self.remove_from_connection()


class Session(dbus.service.Object):
    def __init__(self, bus, path, kind, record, on_gone):
        super().__init__(bus, path)
        self.path = path
        self.kind = kind
        self.record = record
        self.on_gone = on_gone
        self.shortcuts = []
        self.started = False

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        self.record("session-close", session=self.path, kind=self.kind)
        self.gone()

    @dbus.service.signal(SESSION, signature="")
    def Closed(self):
        pass

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return dbus.UInt32(1)

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"version": dbus.UInt32(1)}

    def gone(self):
        self.on_gone(self)
        self.remove_from_connection()


class RemoteDesktopCreate(dbus.service.Object):
    """CreateSession of RemoteDesktop: the same member name as GlobalShortcuts' one, and
    dbus-python looks methods up by Python name along the class hierarchy, so it lives here."""

    @dbus.service.method(REMOTE, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        self.record("remote-create-session", handle=handle, session=session_handle, app_id=app_id,
                    options=options)
        request = self.request(handle)
        self.new_session(session_handle, "remote")
        self.answered(request)
        return dbus.UInt32(0), dbus.Dictionary({}, signature="sv")


class Backend(RemoteDesktopCreate):
    def __init__(self, bus, record):
        super().__init__(bus, DESKTOP_PATH)
        self.bus = bus
        self.record = record
        self.sessions = {}
        self.tokens = set()
        self.refuse_next = False
        self.hold_next = False
        self.held = None
        self.dialogs = 0
        self.trigger_override = ""

    # Requests answer at once, but exist while they are answered, as a desktop's would.
    def request(self, handle):
        return Request(self.bus, handle, self.record)

    def answered(self, request):
        try:
            request.remove_from_connection()
        except LookupError:
            pass

    def new_session(self, handle, kind):
        session = Session(self.bus, handle, kind, self.record, lambda s: self.sessions.pop(s.path, None))
        self.sessions[str(handle)] = session
        return session

    def described(self, shortcuts):
        out = []
        for shortcut_id, props in shortcuts:
            trigger = self.trigger_override or str(props.get("preferred_trigger", ""))
            out.append(
                dbus.Struct(
                    (shortcut_id,
                     dbus.Dictionary(
                         {"description": dbus.String(props.get("description", "")),
                          "trigger_description": dbus.String(trigger)}, signature="sv")),
                    signature="sa{sv}"))
        return dbus.Array(out, signature="(sa{sv})")

    # org.freedesktop.impl.portal.GlobalShortcuts
    @dbus.service.method(SHORTCUTS, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        self.record("shortcuts-create-session", handle=handle, session=session_handle, app_id=app_id,
                    options=options)
        request = self.request(handle)
        self.new_session(session_handle, "shortcuts")
        self.answered(request)
        # The 1.16 front end copies "shortcuts" out of these results unchecked.
        return dbus.UInt32(0), dbus.Dictionary({"shortcuts": self.described([])}, signature="sv")

    @dbus.service.method(SHORTCUTS, in_signature="ooa(sa{sv})sa{sv}", out_signature="ua{sv}")
    def BindShortcuts(self, handle, session_handle, shortcuts, parent_window, options):
        self.record("bind", handle=handle, session=session_handle, shortcuts=shortcuts,
                    parent_window=parent_window)
        request = self.request(handle)
        try:
            if self.refuse_next:
                self.refuse_next = False
                return dbus.UInt32(1), dbus.Dictionary({}, signature="sv")
            session = self.sessions.get(str(session_handle))
            if session is None:
                return dbus.UInt32(2), dbus.Dictionary({}, signature="sv")
            session.shortcuts = [(str(i), dict(p)) for i, p in shortcuts]
            return dbus.UInt32(0), dbus.Dictionary({"shortcuts": self.described(shortcuts)}, signature="sv")
        finally:
            self.answered(request)

    @dbus.service.method(SHORTCUTS, in_signature="oo", out_signature="ua{sv}")
    def ListShortcuts(self, handle, session_handle):
        session = self.sessions.get(str(session_handle))
        shortcuts = session.shortcuts if session else []
        return dbus.UInt32(0), dbus.Dictionary({"shortcuts": self.described(shortcuts)}, signature="sv")

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="oa(sa{sv})")
    def ShortcutsChanged(self, session_handle, shortcuts):
        pass

    # org.freedesktop.impl.portal.RemoteDesktop
    @dbus.service.method(REMOTE, in_signature="oosa{sv}", out_signature="ua{sv}")
    def SelectDevices(self, handle, session_handle, app_id, options):
        self.record("select-devices", handle=handle, session=session_handle, app_id=app_id, options=options)
        request = self.request(handle)
        session = self.sessions.get(str(session_handle))
        if session is not None:
            token = str(options.get("restore_token", options.get("restore_data", "")))
            session.restored = token in self.tokens
            if session.restored:
                self.tokens.discard(token)
        self.answered(request)
        return dbus.UInt32(0 if session else 2), dbus.Dictionary({}, signature="sv")

    # Asynchronous: a held dialog answers only when the test says so (Answer).
    @dbus.service.method(REMOTE, in_signature="oossa{sv}", out_signature="ua{sv}",
                         async_callbacks=("reply", "error"))
    def Start(self, handle, session_handle, app_id, parent_window, options, reply, error):
        request = self.request(handle)
        session = self.sessions.get(str(session_handle))
        if session is None:
            self.record("start", session=session_handle, response=2)
            self.answered(request)
            return reply(dbus.UInt32(2), dbus.Dictionary({}, signature="sv"))
        restored = getattr(session, "restored", False)

        def answer(granted):
            self.answered(request)
            if not granted:
                self.record("start", session=session_handle, dialog=True, response=1)
                return reply(dbus.UInt32(1), dbus.Dictionary({}, signature="sv"))
            token = uuid.uuid4().hex
            self.tokens.add(token)
            session.started = True
            self.record("start", session=session_handle, dialog=not restored, response=0, token=token)
            reply(dbus.UInt32(0), dbus.Dictionary(
                {"devices": dbus.UInt32(1), "persist_mode": dbus.UInt32(2),
                 "restore_token": dbus.String(token)}, signature="sv"))

        if restored:
            return answer(True)
        self.dialogs += 1
        if self.hold_next:
            self.hold_next = False
            self.held = answer
            self.record("dialog-held", session=session_handle)
            return None
        refused = self.refuse_next
        self.refuse_next = False
        return answer(not refused)

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeycode(self, session_handle, options, keycode, state):
        self.record("keycode", session=session_handle, keycode=keycode, state=state)
        # The focused application pastes on Ctrl+V: it reads the clipboard, as a native
        # application does through the desktop's bridge of XWayland's clipboard.
        if keycode == 29:
            self.control_down = state == 1
        elif keycode == 47 and state == 1 and getattr(self, "control_down", False):
            subprocess.Popen(["xclip", "-o", "-selection", "clipboard"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeysym(self, session_handle, options, keysym, state):
        self.record("keysym", session=session_handle, keysym=keysym, state=state)

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface == REMOTE:
            return {"version": dbus.UInt32(1), "AvailableDeviceTypes": dbus.UInt32(1)}
        if interface == SHORTCUTS:
            return {"version": dbus.UInt32(1)}
        return {}


class Control(dbus.service.Object):
    def __init__(self, bus, backend):
        super().__init__(bus, "/control")
        self.backend = backend

    def shortcut_sessions(self):
        return [s for s in self.backend.sessions.values() if s.kind == "shortcuts"]

    @dbus.service.method(CONTROL, in_signature="s", out_signature="u")
    def Activate(self, shortcut_id):
        sessions = self.shortcut_sessions()
        for s in sessions:
            self.backend.Activated(s.path, shortcut_id, dbus.UInt64(int(time.monotonic() * 1000)), {})
        return len(sessions)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="u")
    def Deactivate(self, shortcut_id):
        sessions = self.shortcut_sessions()
        for s in sessions:
            self.backend.Deactivated(s.path, shortcut_id, dbus.UInt64(int(time.monotonic() * 1000)), {})
        return len(sessions)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="u")
    def ChangeTrigger(self, trigger):
        self.backend.trigger_override = str(trigger)
        sessions = self.shortcut_sessions()
        for s in sessions:
            self.backend.ShortcutsChanged(s.path, self.backend.described(
                [(i, p) for i, p in s.shortcuts]))
        return len(sessions)

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def RefuseNext(self):
        self.backend.refuse_next = True

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def HoldNext(self):
        self.backend.hold_next = True

    @dbus.service.method(CONTROL, in_signature="b", out_signature="u")
    def Answer(self, granted):
        held, self.backend.held = self.backend.held, None
        if held is None:
            return 0
        held(bool(granted))
        return 1

    def close(self, kind):
        closing = [s for s in self.backend.sessions.values() if s.kind == kind]
        for s in closing:
            self.backend.record("session-closed-by-desktop", session=s.path)
            s.Closed()
            s.gone()
        return len(closing)

    @dbus.service.method(CONTROL, in_signature="", out_signature="u")
    def CloseShortcutSessions(self):
        return self.close("shortcuts")

    @dbus.service.method(CONTROL, in_signature="", out_signature="u")
    def CloseSessions(self):
        return self.close("remote")

    @dbus.service.method(CONTROL, in_signature="", out_signature="u")
    def Dialogs(self):
        return self.backend.dialogs


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    record = Recorder(sys.argv[1])
    backend = Backend(bus, record)
    Control(bus, backend)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)  # released when collected
    record("ready")
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
