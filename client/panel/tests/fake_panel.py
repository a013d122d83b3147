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
                                     "catalog" (PPanel plan rows), "stat" (the
                                     user statistics list), "methods"
                                     (payment method rows), "checkout" (the
                                     checkout answer's type and data), and
                                     "more", the text served at /more.json;
                                     "comm_config" (the registration options),
                                     "site_verify"/"site_auth" (the PPanel
                                     site's verify and auth parts), "traffic"
                                     and "pp_traffic" (traffic records), and
                                     "refuse" ({form: message}: the account
                                     form register, reset, send, change or
                                     (first dialect) login is
                                     refused with that message))
  POST /_control/order?no=N&status=S the order's status (V2Board numbering)
  POST /_control/json?name=orders    body: V2Board order maps added to the orders
  POST /_control/ticket?id=N[&reply=T][&status=S]
                                     the support side answers ticket N with T,
                                     or sets its status (V2Board numbering)
  POST /_control/json?name=documents body: the usage documents (PPanel rows:
                                     id, title, content, tags, show, updated_at)
  GET  /pay/...                      a payment page; /pay/success/... is the
                                     provider's success page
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
    "require_from": "",   # close connections from any other source address
    "oversize": 0,        # the subscription answer is larger than 10 MiB
    "malformed": 0,       # the subscription and user answers are not JSON
    "wrongtype": 0,       # the subscription answer carries wrong-typed fields
    "site_fail": 0,       # the PPanel site configuration answers an error envelope
    "no_sub_url": 0,      # the subscription rows carry no token or address
    "sub_url": "",        # the subscription address (default: sub.example.com; PPanel: built from the site)
    "login_verify": 0,    # the PPanel site asks for the security check at login
    "refer_code": "PPREF",  # the PPanel user's invite code
    "pp_commission": 12,    # the PPanel user's commission
}
DOC = {"payload": ""}
TXT = {}
LOG = []
EXTRA = {}
SENT = []      # e-mail codes asked for
CAPTCHAS = []  # image captcha ids handed out
INVITES = [{"id": 1, "user_id": 1, "code": "ABC123", "status": 0, "pv": 2, "created_at": 1700000000,
            "updated_at": 1700000000}]
ORDERS = {}  # order number -> order map (V2Board shape, V2Board statuses)
COUPONS = {"SAVE20": {"id": 1, "code": "SAVE20", "name": "Twenty off", "type": 2, "value": 20, "limit_plan_ids": None},
           "MINUS5": {"id": 2, "code": "MINUS5", "name": "Five off", "type": 1, "value": 500}}
PP_CATALOG = [
    {"id": 7, "name": "Monthly Pro", "unit_price": 1000, "unit_time": "Month", "show": True, "sell": True, "sort": 2,
     "traffic": 107374182400, "device_limit": 3, "replacement": 300,
     "discount": [{"quantity": 3, "discount": 90}, {"quantity": 12, "discount": 80}],
     "description": '{"description": "Fast lines", "features": [{"feature": "Streaming", "support": true}]}'},
    {"id": 8, "name": "Hidden", "unit_price": 500, "show": False, "sort": 1},
    {"id": 9, "name": "Starter", "unit_price": 300, "unit_time": "Month", "show": 1, "sell": 1, "sort": 1, "traffic": 0},
]
METHODS = [
    {"id": 1, "name": "Alipay", "payment": "alipay", "icon": "", "handling_fee_percent": "2.5", "handling_fee_fixed": "100"},
    {"id": 2, "name": "Card", "payment": "stripe", "handling_fee_percent": None, "handling_fee_fixed": None},
    {"id": -1, "name": "Balance", "payment": "balance"},
]
PP_STATUS = {0: 1, 1: 2, 2: 3, 3: 5, 4: 1}
TICKETS = []  # {id, subject, level, status, created_at, messages: [{id, message, is_me, created_at}]}
DOCUMENTS = [
    {"id": 11, "title": "Getting started", "content": "# Welcome\n\nInstall the **client** and [sign in](https://example.com/help).",
     "tags": ["Guides"], "show": True, "updated_at": 1700000000},
    {"id": 12, "title": "Windows setup", "content": "<p>Open <b>Settings</b></p>", "tags": [{"name": "Guides"}],
     "show": 1, "updated_at": 1700000500},
    {"id": 13, "title": "Draft", "content": "hidden", "tags": ["Guides"], "show": False, "updated_at": 1},
    {"id": 14, "title": "Refunds", "content": "Plain text & more", "tags": [], "updated_at": 1600000000},
]


def v2_ticket(t, with_messages=True):
    msgs = t["messages"]
    row = {"id": t["id"], "user_id": 1, "subject": t["subject"], "level": t["level"], "status": t["status"],
           "reply_status": 1 if msgs and not msgs[-1]["is_me"] else 0,
           "created_at": t["created_at"], "updated_at": t["created_at"]}
    if with_messages:
        row["message"] = [dict(m, user_id=1, ticket_id=t["id"], updated_at=m["created_at"]) for m in msgs]
    return row


def pp_ticket(t):
    msgs = t["messages"]
    follow = [{"id": m["id"], "ticket_id": t["id"], "from": "user" if m["is_me"] else "admin",
               "type": 1 if m["is_me"] else 2, "content": m["message"], "created_at": m["created_at"]}
              for m in msgs[1:]]
    return {"id": t["id"], "user_id": 1, "title": t["subject"], "description": msgs[0]["message"] if msgs else "",
            "status": t["status"], "created_at": t["created_at"], "updated_at": t["created_at"], "follow": follow}


def add_ticket(subject, level, message):
    t = {"id": len(TICKETS) + 1, "subject": subject, "level": level, "status": 0,
         "created_at": 1700000000 + len(TICKETS), "messages": []}
    TICKETS.append(t)
    add_message(t, message, True)
    return t


def add_message(t, text, is_me):
    n = sum(len(x["messages"]) for x in TICKETS) + 1
    t["messages"].append({"id": n, "message": text, "is_me": is_me, "created_at": 1700000100 + n})


def find_ticket(tid):
    return next((t for t in TICKETS if str(t["id"]) == str(tid)), None)


def doc_category(d):
    tags = d.get("tags") or []
    if not tags:
        return "默认"
    first = tags[0]
    return (first.get("name") if isinstance(first, dict) else str(first)) or "默认"


def user_stat():
    # Unpaid orders, open tickets, invited users, unless a test fixed them.
    with LOCK:
        if "stat" in EXTRA:
            return EXTRA["stat"]
        return [sum(1 for o in ORDERS.values() if o["status"] == 0),
                sum(1 for t in TICKETS if t["status"] == 0), len(INVITES)]


def plan_name(plan_id):
    return next((p["name"] for p in EXTRA.get("plans", PLANS) if p["id"] == plan_id), None)


def new_order(no, plan_id, period, total, type_=1):
    ORDERS[no] = {"id": len(ORDERS) + 1, "user_id": 1, "plan_id": plan_id, "type": type_, "period": period,
                  "trade_no": no, "total_amount": total, "status": 0, "created_at": 1700000000,
                  "updated_at": 1700000000}
    return ORDERS[no]


def checkout_answer(no, port):
    c = EXTRA.get("checkout") or {"type": 1, "data": "http://127.0.0.1:%d/pay/%s" % (port, no)}
    return c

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
        # A set address is handed out as is, as a panel with its own
        # subscription host does.
        if STATE["sub_url"]:
            row["subscribe_url"] = STATE["sub_url"]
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

    def do_PUT(self):
        self._route("PUT")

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
                        "via": self.headers.get("Via"), "origin": self.headers.get("Origin"),
                        "referer": self.headers.get("Referer"), "body": body.decode("utf-8", "replace")})
            st = dict(STATE)
        refused = st["require_via"] and not self.headers.get("Via")
        refused = refused or (st["require_from"] and self.client_address[0] != st["require_from"])
        if refused and path.startswith(("/api/", "/v1/")):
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
        if path.startswith("/pay/"):
            title = "Paid" if path.startswith("/pay/success") else "Pay"
            html = "<html><head><title>%s</title></head><body><a id=\"done\" href=\"/pay/success%s\">%s</a>" \
                   "<img src=\"/missing.png\"></body></html>" % (title, path[4:], title)
            return self._send(200, raw=html.encode(), ctype="text/html")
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
            elif path == "/_control/json" and q.get("name") == "orders":
                for o in json.loads(body or b"[]"):
                    ORDERS[o["trade_no"]] = o
            elif path == "/_control/json" and q.get("name") == "documents":
                DOCUMENTS[:] = json.loads(body or b"[]")
            elif path == "/_control/json":
                EXTRA[q.get("name", "")] = json.loads(body or b"null")
            elif path == "/_control/ticket":
                t = find_ticket(q.get("id"))
                if t and "reply" in q:
                    add_message(t, q["reply"], False)
                if t and "status" in q:
                    t["status"] = int(q["status"])
            elif path == "/_control/order":
                if q.get("no") in ORDERS:
                    ORDERS[q["no"]]["status"] = int(q.get("status", "0"))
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
            with LOCK:
                return self._send(200, {"data": EXTRA.get("comm_config", {"is_email_verify": 0, "is_invite_force": 0})})
        if route.startswith("/passport/") and route != "/passport/auth/login" and method == "POST":
            return self._account_form(route, dict(urllib.parse.parse_qsl(body.decode())), False)
        if route == "/passport/auth/login" and method == "POST":
            form = dict(urllib.parse.parse_qsl(body.decode()))
            with LOCK:
                refused = (EXTRA.get("refuse") or {}).get("login")
            if refused:
                return self._send(422, {"message": refused})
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
        if route == "/user/getStat":
            return self._send(200, {"data": user_stat()})
        if route == "/user/info":
            if st["malformed"]:
                return self._send(200, raw=b"[1, 2")
            return self._send(200, {"data": {"email": st["email"], "balance": 1234, "commission_balance": 56}})
        if route == "/user/comm/config":
            with LOCK:
                return self._send(200, {"data": EXTRA.get("withdraw_config",
                                                          {"withdraw_methods": ["alipay"], "currency_symbol": "¥"})})
        if route.startswith("/user/invite/") or route in ("/user/ticket/withdraw", "/user/transfer"):
            return self._v2_invite(method, route, body)
        if route in ("/user/redeemgiftcard", "/user/gift-card/redeem") and method == "POST":
            return self._gift_card(route, body, False)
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
        if route == "/user/coupon/check" and method == "POST":
            form = dict(urllib.parse.parse_qsl(body.decode()))
            coupon = COUPONS.get(form.get("code", ""))
            if not coupon:
                return self._send(400, {"message": "Invalid coupon"})
            return self._send(200, {"data": coupon})
        if route == "/user/order/getPaymentMethod":
            with LOCK:
                return self._send(200, {"data": EXTRA.get("methods", METHODS)})
        if route == "/user/order/save" and method == "POST":
            form = dict(urllib.parse.parse_qsl(body.decode()))
            with LOCK:
                if EXTRA.get("unpaid"):
                    # A text given in place of true is the panel's message.
                    unpaid = EXTRA["unpaid"]
                    message = unpaid if isinstance(unpaid, str) else "您有未付款或开通中的订单，请稍后再试或取消"
                    return self._send(400, {"message": message})
                no = "T%d" % (len(ORDERS) + 1)
                if form.get("period") == "deposit":
                    new_order(no, 0, "deposit", int(form.get("deposit_amount", "0")), 9)
                else:
                    plans = EXTRA.get("plans", PLANS)
                    plan = next((p for p in plans if str(p.get("id")) == form.get("plan_id")), None)
                    if plan is None or plan.get(form.get("period", "")) is None:
                        return self._send(400, {"message": "该订阅周期无法进行购买"})
                    total = plan[form["period"]]
                    coupon = COUPONS.get(form.get("coupon_code", ""))
                    order = new_order(no, plan["id"], form["period"], total)
                    if coupon:
                        off = coupon["value"] if coupon["type"] == 1 else total * coupon["value"] // 100
                        order["discount_amount"] = off
                        order["total_amount"] = max(0, total - off)
            return self._send(200, {"data": no})
        if route == "/user/order/checkout" and method == "POST":
            form = dict(urllib.parse.parse_qsl(body.decode()))
            with LOCK:
                if form.get("trade_no") not in ORDERS:
                    return self._send(400, {"message": "订单不存在"})
                c = checkout_answer(form["trade_no"], self.server.server_port)
            return self._send(200, {"type": c.get("type"), "data": c.get("data")})
        if route == "/user/order/detail":
            with LOCK:
                order = ORDERS.get(self.query.get("trade_no", ""))
            if not order:
                return self._send(400, {"message": "订单不存在"})
            return self._send(200, {"data": order})
        if route == "/user/order/check":
            with LOCK:
                order = ORDERS.get(self.query.get("trade_no", ""))
            if not order:
                return self._send(400, {"message": "订单不存在"})
            return self._send(200, {"data": order["status"]})
        if route == "/user/order/cancel" and method == "POST":
            form = dict(urllib.parse.parse_qsl(body.decode()))
            with LOCK:
                order = ORDERS.get(form.get("trade_no", ""))
                if not order or order["status"] != 0:
                    return self._send(400, {"message": "只可以取消待支付订单"})
                order["status"] = 2
            return self._send(200, {"data": True})
        if route == "/user/changePassword" and method == "POST":
            return self._account_form(route, dict(urllib.parse.parse_qsl(body.decode())), False)
        if route == "/user/stat/getTrafficLog":
            with LOCK:
                return self._send(200, {"data": EXTRA.get("traffic", [])})
        v2 = self._v2_support(method, route, body)
        if v2 is not None:
            return v2
        if route == "/user/notice/fetch":
            with LOCK:
                return self._send(200, {"data": EXTRA.get("notices", [])})
        if route == "/user/checkin":
            with LOCK:
                return self._send(200, EXTRA.get("checkin", {"data": True}))
        self._send(404, {"message": "not found"})

    def _v2_support(self, method, route, body):
        """Tickets, usage documents and the order list, first dialect."""
        form = dict(urllib.parse.parse_qsl(body.decode())) if method == "POST" else {}
        with LOCK:
            if route == "/user/ticket/fetch" and "id" in self.query:
                t = find_ticket(self.query["id"])
                if not t:
                    return self._send(200, {"message": "工单不存在"})
                return self._send(200, {"data": v2_ticket(t)})
            if route == "/user/ticket/fetch":
                return self._send(200, {"data": [v2_ticket(t, False) for t in reversed(TICKETS)]})
            if route == "/user/ticket/save" and method == "POST":
                if EXTRA.get("ticket_refuse"):
                    return self._send(200, {"data": False})
                add_ticket(form.get("subject", ""), int(form.get("level", "0")), form.get("message", ""))
                return self._send(200, {"data": True})
            if route == "/user/ticket/reply" and method == "POST":
                t = find_ticket(form.get("id"))
                if not t or t["status"] != 0:
                    return self._send(400, {"message": "工单已关闭"})
                if EXTRA.get("ticket_refuse"):
                    return self._send(200, {"data": False})
                add_message(t, form.get("message", ""), True)
                return self._send(200, {"data": True})
            if route == "/user/ticket/close" and method == "POST":
                t = find_ticket(form.get("id"))
                if not t:
                    return self._send(400, {"message": "工单不存在"})
                if EXTRA.get("ticket_refuse"):
                    return self._send(200, {"data": False})
                t["status"] = 1
                return self._send(200, {"data": True})
            if route == "/user/knowledge/fetch" and "id" in self.query:
                d = next((x for x in DOCUMENTS if str(x["id"]) == self.query["id"]), None)
                if not d:
                    return self._send(200, {"message": "文章不存在"})
                return self._send(200, {"data": {"id": d["id"], "language": self.query.get("language"),
                                                 "category": doc_category(d), "title": d["title"],
                                                 "body": d["content"], "updated_at": d.get("updated_at")}})
            if route == "/user/knowledge/fetch":
                data = {}
                for d in DOCUMENTS:
                    if d.get("show", True):
                        data.setdefault(doc_category(d), []).append(
                            {"id": d["id"], "category": doc_category(d), "title": d["title"],
                             "updated_at": d.get("updated_at")})
                return self._send(200, {"data": data or []})
            if route == "/user/order/fetch":
                rows = []
                for o in reversed(list(ORDERS.values())):
                    row = dict(o)
                    name = plan_name(o["plan_id"])
                    if name is not None and "plan" not in row:
                        row["plan"] = {"id": o["plan_id"], "name": name}
                    rows.append(row)
                return self._send(200, {"data": rows})
        return None

    def _pp_support(self, method, route, req):
        """Tickets, usage documents and the order list, second dialect."""
        with LOCK:
            if route == "/public/ticket/list":
                rows = [pp_ticket(t) for t in reversed(TICKETS)]
                return self._send(200, {"code": 200, "data": {"list": rows, "total": len(rows)}})
            if route == "/public/ticket/detail":
                t = find_ticket(self.query.get("id"))
                if not t:
                    return self._send(200, {"code": 404, "msg": "ticket not found"})
                return self._send(200, {"code": 200, "data": pp_ticket(t)})
            if route == "/public/ticket/" and method == "POST":
                add_ticket(req.get("title", ""), 0, req.get("description", ""))
                return self._send(200, {"code": 200, "data": None})
            if route == "/public/ticket/follow" and method == "POST":
                t = find_ticket(req.get("ticket_id"))
                if not t or t["status"] != 0:
                    return self._send(400, {"code": 400, "msg": "ticket closed"})
                add_message(t, req.get("content", ""), req.get("from") == "user")
                return self._send(200, {"code": 200, "data": None})
            if route == "/public/ticket/" and method == "PUT":
                t = find_ticket(req.get("id"))
                if not t:
                    return self._send(404, {"code": 404, "msg": "ticket not found"})
                t["status"] = int(req.get("status", 1))
                return self._send(200, {"code": 200, "data": None})
            if route == "/public/document/list":
                return self._send(200, {"code": 200, "data": {"list": DOCUMENTS, "total": len(DOCUMENTS)}})
            if route == "/public/document/detail":
                d = next((x for x in DOCUMENTS if str(x["id"]) == self.query.get("id")), None)
                if not d:
                    return self._send(200, {"code": 404, "msg": "document not found"})
                return self._send(200, {"code": 200, "data": d})
            if route == "/public/order/list":
                rows = [self._pp_order_row(o) for o in reversed(list(ORDERS.values()))]
                page = rows[:int(self.query.get("size", "10"))]
                return self._send(200, {"code": 200, "data": {"list": page, "total": len(rows)}})
        return None

    def _pp(self, method, route, body, st):
        if route.startswith("/public/document/"):
            return self._pp_support(method, route, {})
        if route == "/common/site/config":
            if st["site_fail"]:
                return self._send(200, {"code": 500, "msg": "broken"})
            return self._send(200, {"code": 200, "data": {
                "currency": {"currency_symbol": "$"},
                "subscribe": {"subscribe_path": "sub", "subscribe_domain": "sub.example.net, other.example.net"},
                "verify": EXTRA.get("site_verify", {
                    "enable_register_captcha": True, "captcha_type": "Turnstile", "turnstile_site_key": "k",
                    "enable_login_verify": bool(st["login_verify"])}),
                "auth": EXTRA.get("site_auth", {}),
                "invite": {"referral_percentage": 15},
                "withdraw": {"methods": ["usdt"]}}})
        if route == "/auth/login" and method == "POST":
            try:
                req = json.loads(body or b"{}")
            except ValueError:
                req = {}
            if req.get("identifier") == st["email"] and req.get("password") == st["password"]:
                return self._send(200, {"code": 200, "data": {"token": st["token"]}})
            return self._send(200, {"code": 400, "msg": "wrong password"})
        if route in ("/auth/captcha/generate", "/common/send_code", "/auth/register", "/auth/reset") and method == "POST":
            try:
                req = json.loads(body or b"{}")
            except ValueError:
                req = {}
            return self._account_form(route, req, True)
        if not self._authed(st):
            return
        if route == "/public/user/changePassword" and method == "POST":
            return self._account_form(route, json.loads(body or b"{}"), True)
        if route == "/public/announcement/list":
            with LOCK:
                return self._send(200, {"code": 200, "data": {"list": EXTRA.get("notices", []),
                                                              "total": len(EXTRA.get("notices", []))}})
        if route == "/public/user/traffic_stats":
            with LOCK:
                return self._send(200, {"code": 200, "data": {"list": EXTRA.get("pp_traffic", [])}})
        if route == "/public/user/subscribe":
            if self._bad_answer(st):
                return
            return self._send(200, {"code": 200, "data": {"list": [
                {"id": 5, "status": 2, "token": "old"}, pp_row()]}})
        if route == "/public/user/getStat":
            return self._send(200, {"code": 200, "data": user_stat()})
        if route == "/public/user/info":
            if st["malformed"]:
                return self._send(200, raw=b"[1, 2")
            return self._send(200, {"code": 200, "data": {
                "id": 9, "refer_code": STATE["refer_code"], "created_at": 1700000000, "referral_percentage": 0,
                "email": "", "balance": 990, "commission": STATE["pp_commission"],
                "auth_methods": [{"auth_type": "mobile", "auth_identifier": "+100"},
                                 {"auth_type": "email", "auth_identifier": st["email"]}]}})
        if route == "/public/user/newPeriod" and method == "POST":
            return self._send(200, {"code": 200, "data": True})
        if route in ("/public/user/affiliate/count", "/public/user/commission_log", "/public/user/commission_withdraw"):
            return self._pp_invite(method, route, body)
        if route in ("/public/user/redeemgiftcard", "/public/user/gift-card/redeem") and method == "POST":
            return self._gift_card(route, body, True)
        return self._pp_store(method, route, body, st)

    # Invite codes and commission. Kept answers: "invite" (the first
    # dialect's invite data), "invite_save" and "money_answer" (the answer
    # of a code creation, or of a withdrawal or transfer, as sent), "records"
    # (commission rows of the first dialect), "pp_logs" (the second
    # dialect's commission log answer).
    def _v2_invite(self, method, route, body):
        with LOCK:
            if route == "/user/invite/fetch":
                return self._send(200, {"data": EXTRA.get("invite", {"codes": INVITES, "stat": [3, 4500, 1200, 20]})})
            if route == "/user/invite/save":
                if "invite_save" in EXTRA:
                    return self._send(200, EXTRA["invite_save"])
                INVITES.append({"id": len(INVITES) + 1, "user_id": 1, "code": "NEW%d" % (len(INVITES) + 1),
                                "status": 0, "pv": 0, "created_at": 1700000000, "updated_at": 1700000000})
                return self._send(200, {"data": True})
            if route == "/user/invite/details":
                rows = EXTRA.get("records", [{"id": 1, "trade_no": "T1", "order_amount": 10000, "get_amount": 2000,
                                              "created_at": 1700000000}])
                return self._send(200, {"data": rows, "total": len(rows)})
            if method == "POST" and route in ("/user/ticket/withdraw", "/user/transfer"):
                return self._send(200, EXTRA.get("money_answer", {"data": True}))
        self._send(404, {"message": "not found"})

    def _pp_invite(self, method, route, body):
        with LOCK:
            if route == "/public/user/affiliate/count":
                return self._send(200, {"code": 200, "data": {"registers": 2, "total_commission": 3300}})
            if route == "/public/user/commission_log":
                return self._send(200, EXTRA.get("pp_logs", {"code": 200, "data": {"list": [
                    {"order_no": "P1", "order_amount": 5000, "amount": 500, "timestamp": 1700000000000}], "total": 1}}))
            if method == "POST":
                return self._send(200, EXTRA.get("money_answer", {"code": 200, "data": None}))
        self._send(404, {"code": 404, "msg": "not found"})

    # Codes "GIFT-OK" redeem; others are refused with a message.
    def _gift_card(self, route, body, pp):
        req = json.loads(body or b"{}")
        xboard = route.endswith("gift-card/redeem")
        code = req.get("code" if xboard else "giftcard")
        ok = code == "GIFT-OK"
        if xboard:
            return self._send(200, {"status": "success"} if ok else {"status": "fail", "message": "Gift card used"})
        if ok:
            return self._send(200, {"data": True})
        return self._send(200 if pp else 400, {"message": "Invalid gift card"})

    # A 1x1 picture for the image captcha.
    PNG = ("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")
    CODE = "123456"

    def _account_form(self, route, f, pp):
        """The e-mail code, registration, reset and password change of both
        dialects; a registered account becomes the one that can sign in."""
        def ok(data):
            self._send(200, {"code": 200, "data": data} if pp else {"data": data})

        def refuse(message):
            self._send(200, {"code": 400, "msg": message}) if pp else self._send(422, {"message": message})

        form = route.rsplit("/", 1)[-1]
        with LOCK:
            refusals = EXTRA.get("refuse") or {}
            if form in ("sendEmailVerify", "send_code"):
                form = "send"
            elif form == "forget":
                form = "reset"
            elif form == "changePassword":
                form = "change"
            if form in refusals:
                return refuse(refusals[form])
            if form == "generate":
                CAPTCHAS.append("cap-%d" % (len(CAPTCHAS) + 1))
                return ok({"id": CAPTCHAS[-1], "image": "data:image/png;base64," + self.PNG})
            if form == "send":
                if not f.get("email"):
                    return refuse("email required")
                SENT.append({"email": f.get("email"), "type": f.get("type")})
                return ok(True)
            code = f.get("code") if pp else f.get("email_code")
            if form == "register":
                if f.get("email") == STATE["email"]:
                    return refuse("Email already registered")
                if CAPTCHAS and (f.get("captcha_id") != CAPTCHAS[-1] or f.get("captcha") != "abcd"):
                    return refuse("captcha wrong")
                if code and code != self.CODE:
                    return refuse("Incorrect email verification code")
                STATE["email"], STATE["password"] = f.get("email"), f.get("password")
                return ok({"token": STATE["token"]} if pp else True)
            if form == "reset":
                if code != self.CODE or f.get("email") != STATE["email"]:
                    return refuse("Incorrect email verification code")
                STATE["password"] = f.get("password")
                return ok(True)
            if form == "change":
                if f.get("old_password") != STATE["password"]:
                    return self._send(200 if pp else 400, {"code": 400, "msg": "The old password is wrong"}
                                      if pp else {"message": "The old password is wrong"})
                STATE["password"] = f.get("new_password")
                return ok(True)
        self._send(404, {"message": "not found"})

    def _pp_order_row(self, order):
        row = {"id": order.get("id", 0), "user_id": 1, "order_no": order["trade_no"], "type": order.get("type", 1),
               "quantity": order.get("quantity"), "amount": order["total_amount"],
               "status": PP_STATUS.get(order["status"], 1), "subscribe_id": order["plan_id"],
               "created_at": order.get("created_at", 0), "updated_at": order.get("updated_at", 0)}
        if order.get("discount_amount"):
            row["coupon_discount"] = order["discount_amount"]
        if order.get("paid_at"):
            row["paid_at"] = order["paid_at"]
        return row

    def _pp_store(self, method, route, body, st):
        try:
            req = json.loads(body or b"{}")
        except ValueError:
            req = {}
        pp = self._pp_support(method, route, req)
        if pp is not None:
            return pp
        if route == "/public/subscribe/list":
            with LOCK:
                return self._send(200, {"code": 200, "data": {"list": EXTRA.get("catalog", PP_CATALOG), "total": 3}})
        if route == "/public/user/coupon/check" and method == "POST":
            coupon = COUPONS.get(req.get("code", ""))
            if not coupon:
                return self._send(200, {"code": 400, "message": "Invalid coupon"})
            return self._send(200, {"code": 200, "data": coupon})
        if route == "/public/order/pre" and method == "POST":
            with LOCK:
                rows = EXTRA.get("catalog", PP_CATALOG)
            row = next((r for r in rows if str(r["id"]) == req.get("subscribe_id")), None)
            if row is None:
                return self._send(200, {"code": 400, "msg": "no such plan"})
            q = int(req.get("quantity", 1))
            price = row["unit_price"] * q
            pay = next((t["discount"] for t in row.get("discount", []) if t["quantity"] == q), 100)
            amount = price * pay // 100
            coupon = COUPONS.get(req.get("coupon", ""))
            off = 0
            if coupon:
                off = coupon["value"] if coupon["type"] == 1 else amount * coupon["value"] // 100
            return self._send(200, {"code": 200, "data": {"price": price, "amount": max(0, amount - off),
                                                          "discount": price - amount, "coupon_discount": off,
                                                          "fee_amount": 0}})
        if route == "/public/order/purchase" and method == "POST":
            with LOCK:
                if EXTRA.get("unpaid"):
                    return self._send(200, {"code": 400, "msg": "您有未付款的订单"})
                rows = EXTRA.get("catalog", PP_CATALOG)
                row = next((r for r in rows if str(r["id"]) == str(req.get("subscribe_id"))), None)
                if row is None:
                    return self._send(200, {"code": 400, "msg": "no such plan"})
                no = "P%d" % (len(ORDERS) + 1)
                q = int(req.get("quantity", 1))
                order = new_order(no, row["id"], "ppanel_q_%d" % q, row["unit_price"] * q)
                order["quantity"] = q
            return self._send(200, {"code": 200, "msg": "success", "data": {"order_no": no}})
        if route == "/public/order/recharge" and method == "POST":
            with LOCK:
                no = "R%d" % (len(ORDERS) + 1)
                new_order(no, 0, "ppanel_recharge", int(req.get("amount", 0)), 4)
            return self._send(200, {"code": 200, "data": {"order_no": no}})
        if route == "/public/portal/payment-method":
            with LOCK:
                if "pp_methods_path" in EXTRA:
                    return self._send(404, raw=b"")
                rows = [dict(m, platform=m.get("payment")) for m in EXTRA.get("methods", METHODS)]
                for r in rows:
                    r.pop("payment", None)
                    r["fee_percent"] = r.pop("handling_fee_percent", None)
                    r["fee_amount"] = r.pop("handling_fee_fixed", None)
            return self._send(200, {"code": 200, "data": {"list": rows}})
        if route == "/public/user/order/getPaymentMethod":
            with LOCK:
                return self._send(200, {"code": 200, "data": EXTRA.get("methods", METHODS)})
        if route == "/public/portal/order/checkout" and method == "POST":
            with LOCK:
                no = req.get("orderNo", "")
                if no not in ORDERS:
                    return self._send(200, {"code": 400, "msg": "order not found"})
                c = checkout_answer(no, self.server.server_port)
            data = {"type": c.get("type"), "checkout_url": c.get("data")}
            if c.get("data") in ("true", True):
                data = True
            return self._send(200, {"code": 200, "data": data})
        if route == "/public/order/detail":
            with LOCK:
                order = ORDERS.get(self.query.get("order_no", ""))
                row = self._pp_order_row(order) if order else None
            if row is None:
                return self._send(200, {"code": 500, "msg": "order not found"})
            return self._send(200, {"code": 200, "data": row})
        if route == "/public/order/close" and method == "POST":
            with LOCK:
                order = ORDERS.get(req.get("orderNo", ""))
                if order and order["status"] == 0:
                    order["status"] = 2
                    return self._send(200, {"code": 200, "data": None})
            return self._send(500, {"code": 500, "msg": "cannot close"})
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
