#!/usr/bin/env python3
"""A fake operator panel for the client's tests, on 127.0.0.1 only.

Serves both panel dialects (V2Board routes under /api/v1, PPanel routes
under /v1 with envelopes), the remote configuration document at
/config.json, and a DNS-over-HTTPS JSON endpoint (/resolve and /dns-query)
that answers TXT queries. Tests steer it through /_control:

  POST /_control/set?key=value...   switches (see STATE below)
  POST /_control/doc                 body: the document payload served as is
  POST /_control/txt?name=N          body: the TXT payload for name N
  GET  /turnstile/v0/api.js          a security-check script that solves at once
  POST /_control/json?name=N         body: a JSON value kept under N (the
                                     answers "plans", "notices", "checkin",
                                     and "more", the text served at /more.json)
  GET  /_control/log                 the requests seen so far (JSON list)
  POST /_control/clear-log
"""
import argparse
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {
    "email": "user@example.com",
    "password": "secret123",
    "token": "tok-abc123",
    "delay_ms": 0,        # added to every panel answer
    "fail": 0,            # a status for every panel route (0: off)
    "expired": 0,         # authenticated routes answer 401
    "require_via": 0,     # close connections that did not come through a proxy
    "oversize": 0,        # the subscription answer is larger than 10 MiB
    "malformed": 0,       # the subscription and user answers are not JSON
    "wrongtype": 0,       # the subscription answer carries wrong-typed fields
    "site_fail": 0,       # the PPanel site configuration answers an error envelope
    "no_sub_url": 0,      # the subscription rows carry no token or address
    "sub_url": "",        # the V2Board subscription address (default: sub.example.com)
    "login_verify": 0,    # the PPanel site asks for the security check at login
}
DOC = {"payload": ""}
TXT = {}
LOG = []
EXTRA = {}

PLANS = [
    {"id": 3, "name": "Pro", "transfer_enable": 100, "month_price": 1500, "year_price": 15000,
     "content": '[{"feature": "Fast", "support": true}]'},
    {"id": 4, "name": "Once", "transfer_enable": 0, "onetime_price": 999, "content": "<b>one</b>"},
]


def v2_subscribe():
    return {
        "plan_id": 3, "token": STATE["token"], "expired_at": 4102444800,
        "u": 1024, "d": 2048, "transfer_enable": 10737418240,
        "subscribe_url": STATE["sub_url"] or "https://sub.example.com/s/" + STATE["token"],
        "reset_day": 12, "device_limit": 3, "alive_ip": 1, "allow_new_period": 1,
        "plan": {"id": 3, "name": "Pro", "month_price": 1500},
    }


def pp_row():
    row = {"id": 77, "status": 1, "upload": 1024, "download": 2048, "traffic": 10737418240,
           "expire_time": 4102444800, "subscribe": {"id": 3, "name": "Pro", "unit_price": 1500}}
    if not STATE["no_sub_url"]:
        row["token"] = "subtok"
    return row


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # One write per answer and no Nagle delay, so latency is only what a
    # test adds.
    disable_nagle_algorithm = True
    wbufsize = 1 << 16

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, obj=None, raw=None, ctype="application/json"):
        data = raw if raw is not None else json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self._route("GET")

    def do_POST(self):
        self._route("POST")

    def _route(self, method):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        self.query = q
        body = self._body()
        path = url.path
        if path.startswith("/_control"):
            return self._control(path, q, body)
        with LOCK:
            LOG.append({"method": method, "path": path, "query": url.query,
                        "authorization": self.headers.get("Authorization"),
                        "via": self.headers.get("Via"), "body": body.decode("utf-8", "replace")})
            st = dict(STATE)
        if st["require_via"] and not self.headers.get("Via") and path.startswith(("/api/", "/v1/")):
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if st["delay_ms"]:
            time.sleep(st["delay_ms"] / 1000.0)
        if path == "/config.json":
            return self._send(200, raw=DOC["payload"].encode(), ctype="text/plain")
        if path == "/turnstile/v0/api.js":
            # A stand-in for the security check's script: every challenge
            # is solved at once with a token naming its site key.
            js = ("setTimeout(function () { document.querySelectorAll('.cf-turnstile').forEach(function (e) {"
                  " var cb = window[e.getAttribute('data-callback')];"
                  " if (cb) cb('fake-token-' + e.getAttribute('data-sitekey')); }); }, 50);")
            return self._send(200, raw=js.encode(), ctype="application/javascript")
        if path == "/more.json":
            if "more" not in EXTRA:
                return self._send(404, {"message": "not found"})
            return self._send(200, raw=EXTRA["more"].encode(), ctype="text/plain")
        if path in ("/resolve", "/dns-query"):
            return self._doh(q)
        if st["fail"]:
            return self._send(st["fail"], {"message": "panel failure %d" % st["fail"]})
        if path.startswith("/api/v1/"):
            return self._v2(method, path[len("/api/v1"):], body, st)
        if path.startswith("/v1/"):
            return self._pp(method, path[len("/v1"):], body, st)
        self._send(404, {"message": "not found"})

    def _control(self, path, q, body):
        with LOCK:
            if path == "/_control/set":
                for k, v in q.items():
                    STATE[k] = int(v) if v.lstrip("-").isdigit() else v
            elif path == "/_control/doc":
                DOC["payload"] = body.decode()
            elif path == "/_control/txt":
                TXT[q.get("name", "")] = body.decode()
            elif path == "/_control/json":
                EXTRA[q.get("name", "")] = json.loads(body or b"null")
            elif path == "/_control/log":
                return self._send(200, LOG)
            elif path == "/_control/clear-log":
                LOG.clear()
        self._send(200, {"ok": True})

    def _doh(self, q):
        name = q.get("name", "")
        if q.get("type") != "TXT" or name not in TXT:
            return self._send(200, {"Status": 3})
        text = TXT[name]
        half = len(text) // 2
        data = '"%s" "%s"' % (text[:half], text[half:])
        self._send(200, {"Status": 0, "Answer": [{"name": name, "type": 16, "TTL": 60, "data": data}]})

    def _authed(self, st):
        if st["expired"]:
            self._send(401, {"message": "Unauthenticated."})
            return False
        if self.headers.get("Authorization") != st["token"]:
            self._send(403, {"message": "未登录或登陆已过期"})
            return False
        return True

    def _bad_answer(self, st):
        """Answers an over-size or malformed subscription when asked to."""
        if st["oversize"]:
            self._send(200, raw=b"{" + b" " * (11 * 1024 * 1024) + b"}")
            return True
        if st["malformed"]:
            self._send(200, raw=b"<html>not json")
            return True
        return False

    def _v2(self, method, route, body, st):
        if route == "/guest/comm/config":
            return self._send(200, {"data": {"is_email_verify": 0, "is_invite_force": 0}})
        if route == "/passport/auth/login" and method == "POST":
            form = dict(urllib.parse.parse_qsl(body.decode()))
            if form.get("email") == st["email"] and form.get("password") == st["password"]:
                return self._send(200, {"data": {"token": "x", "auth_data": st["token"], "is_admin": 0}})
            return self._send(422, {"message": "  Incorrect email or password  "})
        if not self._authed(st):
            return
        if route == "/user/getSubscribe":
            if self._bad_answer(st):
                return
            if st["wrongtype"]:
                sub = v2_subscribe()
                sub["subscribe_url"] = 42
                return self._send(200, {"data": sub})
            return self._send(200, {"data": v2_subscribe()})
        if route == "/user/info":
            if st["malformed"]:
                return self._send(200, raw=b"[1, 2")
            return self._send(200, {"data": {"email": st["email"], "balance": 1234, "commission_balance": 56}})
        if route == "/user/comm/config":
            return self._send(200, {"data": {"withdraw_methods": ["alipay"], "currency_symbol": "¥"}})
        if route == "/user/newPeriod" and method == "POST":
            return self._send(200, {"data": True})
        if route == "/user/plan/fetch":
            q = self.query
            with LOCK:
                plans = EXTRA.get("plans", PLANS)
            if "id" not in q:
                return self._send(200, {"data": plans})
            for p in plans:
                if str(p.get("id")) == q["id"]:
                    return self._send(200, {"data": p})
            return self._send(400, {"message": "订阅计划不存在"})
        if route == "/user/notice/fetch":
            with LOCK:
                return self._send(200, {"data": EXTRA.get("notices", [])})
        if route == "/user/checkin":
            with LOCK:
                return self._send(200, EXTRA.get("checkin", {"data": True}))
        self._send(404, {"message": "not found"})

    def _pp(self, method, route, body, st):
        if route == "/common/site/config":
            if st["site_fail"]:
                return self._send(200, {"code": 500, "msg": "broken"})
            return self._send(200, {"code": 200, "data": {
                "currency": {"currency_symbol": "$"},
                "subscribe": {"subscribe_path": "sub", "subscribe_domain": "sub.example.net, other.example.net"},
                "verify": {"enable_register_captcha": True, "captcha_type": "Turnstile", "turnstile_site_key": "k",
                           "enable_login_verify": bool(st["login_verify"])},
                "withdraw": {"methods": ["usdt"]}}})
        if route == "/auth/login" and method == "POST":
            try:
                req = json.loads(body or b"{}")
            except ValueError:
                req = {}
            if req.get("identifier") == st["email"] and req.get("password") == st["password"]:
                return self._send(200, {"code": 200, "data": {"token": st["token"]}})
            return self._send(200, {"code": 400, "msg": "wrong password"})
        if not self._authed(st):
            return
        if route == "/public/user/subscribe":
            if self._bad_answer(st):
                return
            return self._send(200, {"code": 200, "data": {"list": [
                {"id": 5, "status": 2, "token": "old"}, pp_row()]}})
        if route == "/public/user/info":
            if st["malformed"]:
                return self._send(200, raw=b"[1, 2")
            return self._send(200, {"code": 200, "data": {
                "email": "", "balance": 990, "commission": 12,
                "auth_methods": [{"auth_type": "mobile", "auth_identifier": "+100"},
                                 {"auth_type": "email", "auth_identifier": st["email"]}]}})
        if route == "/public/user/newPeriod" and method == "POST":
            return self._send(200, {"code": 200, "data": True})
        self._send(404, {"code": 404, "msg": "not found"})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("listening on", args.port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
