"""Notification side of the fake remote system.

fake_remote.py hands the three notification functions to handle() and the
control paths under /_control/notify/ to control(). Each registration opens
a context; an event a test injects is queued on every open context; a long
poll is answered as soon as its context has an event, fails at once when the
context is closed (or never existed), and answers "no event" after a delay.

Control paths (GET, query parameters):
  /_control/notify/event?reason=N&uri=U1|U2...      queue an event
  /_control/notify/delay?seconds=S                   no-event delay of a poll
  /_control/notify/state                             counts as JSON
"""

import json
import threading
import urllib.parse
from xml.sax.saxutils import escape, quoteattr

NOT_FOUND = 0x80040378
DEFAULT_DELAY = 2.0
MAX_EVENTS = 1000  # per context: a client that never polls cannot grow it without bound


class Notifications:
    def __init__(self):
        self.cond = threading.Condition()
        self.contexts = {}  # context text -> list of (reason, [uri])
        self.serial = 0
        self.delay = DEFAULT_DELAY
        self.registrations = 0
        self.unregistrations = 0
        self.polls = 0
        self.waiting = 0
        self.delivered = 0

    def register(self):
        with self.cond:
            self.serial += 1
            self.registrations += 1
            ctx = "ctx-%d" % self.serial
            self.contexts[ctx] = []
            self.cond.notify_all()
        return document(0, '<NotificationContext context=%s/>' % quoteattr(ctx))

    def unregister(self, ctx):
        with self.cond:
            known = self.contexts.pop(ctx, None) is not None
            if known:
                self.unregistrations += 1
            self.cond.notify_all()  # pending polls of the context fail
        return document(0 if known else NOT_FOUND)

    def wait(self, ctx):
        with self.cond:
            self.polls += 1
            self.waiting += 1
            self.cond.notify_all()
            try:
                ready = self.cond.wait_for(lambda: ctx not in self.contexts or self.contexts[ctx],
                                           timeout=self.delay)
                if ctx not in self.contexts:
                    return document(NOT_FOUND)
                if not ready:
                    return document(1)
                reason, uris = self.contexts[ctx].pop(0)
                self.delivered += 1
            finally:
                self.waiting -= 1
                self.cond.notify_all()
        body = '<NotifyReason reason="%x"/>' % reason
        body += ''.join('<URI>%s</URI>' % escape(u) for u in uris)
        return document(0, body)

    def inject(self, reason, uris):
        with self.cond:
            for queue in self.contexts.values():
                if len(queue) < MAX_EVENTS:
                    queue.append((reason, list(uris)))
            self.cond.notify_all()
            return len(self.contexts)

    def counts(self):
        with self.cond:
            return {"contexts": len(self.contexts), "registrations": self.registrations,
                    "unregistrations": self.unregistrations, "polls": self.polls,
                    "waiting": self.waiting, "delivered": self.delivered}


def document(hr, body=""):
    return '<?xml version="1.0" encoding="UTF-8"?><SysCfgCore_Results hr="%x" version="00010000">%s' \
           '</SysCfgCore_Results>' % (hr & 0xFFFFFFFF, body)


def _notifications(state):
    """The notification state kept in the server's state (a dict or an object)."""
    if isinstance(state, dict):
        return state.setdefault("notify", Notifications())
    n = getattr(state, "notify", None)
    if n is None:
        n = Notifications()
        setattr(state, "notify", n)
    return n


FUNCTIONS = ("RegisterNotifications", "WaitForNotification", "UnregisterNotifications")


def handle(fields, state):
    """Answers one notification function; fields maps form names to texts.
    Returns the XML result document as text."""
    n = _notifications(state)
    fn, ctx = (_text(fields.get(k, "")) for k in ("Function", "Context"))
    if fn == "RegisterNotifications":
        return n.register()
    if fn == "WaitForNotification":
        return n.wait(ctx)
    if fn == "UnregisterNotifications":
        return n.unregister(ctx)
    return document(NOT_FOUND)


def _text(v):
    return v.decode("utf-8", "replace") if isinstance(v, bytes) else v


def control(what, params, state):
    """Serves /_control/notify/<what>; params maps query names to texts.
    Returns JSON text."""
    n = _notifications(state)
    if isinstance(params, str):
        params = dict(urllib.parse.parse_qsl(params, keep_blank_values=True))
    action = what.split("?", 1)[0].strip("/")
    try:
        if action == "event":
            uris = [u for u in params.get("uri", "").split("|") if u]
            return json.dumps({"queued": n.inject(int(params.get("reason", "1"), 0), uris)})
        if action == "delay":
            n.delay = max(0.0, float(params.get("seconds", DEFAULT_DELAY)))
            return json.dumps({"delay": n.delay})
        if action == "state":
            return json.dumps(n.counts())
    except ValueError as e:
        return json.dumps({"error": str(e)})
    return json.dumps({"error": "unknown control " + action})
