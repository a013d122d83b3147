#include "client/panel/http_client.hpp"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxyFactory>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <algorithm>
#include <cctype>

#include <qcoro/qcoronetworkreply.h>

#include "client/common/utils.hpp"

namespace talvane::panel {

void CancelToken::Cancel(const std::string& reason) {
  if (cancelled_) return;
  cancelled_ = true;
  reason_ = reason;
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  for (auto& [id, fn] : callbacks) fn();
}

size_t CancelToken::OnCancel(std::function<void()> fn) {
  if (cancelled_) {
    fn();
    return 0;
  }
  callbacks_.emplace(++next_, std::move(fn));
  return next_;
}

void CancelToken::Forget(size_t id) { callbacks_.erase(id); }

void HttpRequest::SetHeader(const std::string& name, const std::string& value) {
  const std::string key = utils::AsciiLower(name);
  for (auto& h : headers)
    if (utils::AsciiLower(h.first) == key) {
      h.second = value;
      return;
    }
  headers.emplace_back(name, value);
}

std::optional<std::string> HttpRequest::Header(const std::string& name) const {
  const std::string key = utils::AsciiLower(name);
  for (const auto& h : headers)
    if (utils::AsciiLower(h.first) == key) return h.second;
  return std::nullopt;
}

const char* HttpError::KindName(Kind k) {
  switch (k) {
    case Kind::kConnectTimeout: return "connectionTimeout";
    case Kind::kSendTimeout: return "sendTimeout";
    case Kind::kReceiveTimeout: return "receiveTimeout";
    case Kind::kConnection: return "connectionError";
    case Kind::kBadResponse: return "badResponse";
    case Kind::kCancel: return "cancel";
    case Kind::kUnknown: return "unknown";
  }
  return "unknown";
}

struct QtHttpClient::Factory : QNetworkProxyFactory {
  explicit Factory(std::shared_ptr<ProxyFinder> f) : finder(std::move(f)) {}
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
    std::string route = "DIRECT";
    if (finder && *finder) route = (*finder)(query.url().toString().toStdString());
    if (route.rfind("PROXY ", 0) == 0) {
      const std::string hostPort = route.substr(6);
      const auto colon = hostPort.rfind(':');
      if (colon != std::string::npos) {
        const QString host = QString::fromStdString(hostPort.substr(0, colon));
        const int port = std::atoi(hostPort.c_str() + colon + 1);
        if (port > 0 && port < 65536) return {QNetworkProxy(QNetworkProxy::HttpProxy, host, quint16(port))};
      }
    }
    return {QNetworkProxy(QNetworkProxy::NoProxy)};
  }
  std::shared_ptr<ProxyFinder> finder;
};

QtHttpClient::QtHttpClient(ProxyFinder finder, std::string userAgent)
    : finder_(std::make_shared<ProxyFinder>(std::move(finder))),
      userAgent_(std::move(userAgent)),
      nam_(std::make_unique<QNetworkAccessManager>()) {
  nam_->setProxyFactory(new Factory(finder_));
  nam_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  nam_->setAutoDeleteReplies(false);
}

QtHttpClient::~QtHttpClient() = default;

void InstallProcessProxyFinder(ProxyFinder finder) {
  // Qt owns the factory it is given; nullptr restores the system's.
  QNetworkProxyFactory::setApplicationProxyFactory(
      finder ? new QtHttpClient::Factory(std::make_shared<ProxyFinder>(std::move(finder))) : nullptr);
}

void QtHttpClient::SetProxyFinder(ProxyFinder finder) { *finder_ = std::move(finder); }

std::string QtHttpClient::DefaultUserAgent() {
  return std::string("Mozilla/5.0 (Qt ") + qVersion() + ") Kestrune";
}

namespace {

enum class Phase { kConnect, kSend, kReceive };

HttpError::Kind TimeoutKind(Phase p) {
  switch (p) {
    case Phase::kConnect: return HttpError::Kind::kConnectTimeout;
    case Phase::kSend: return HttpError::Kind::kSendTimeout;
    case Phase::kReceive: return HttpError::Kind::kReceiveTimeout;
  }
  return HttpError::Kind::kUnknown;
}

bool IsConnectionError(QNetworkReply::NetworkError e) {
  switch (e) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
      return true;
    default:
      return false;
  }
}

// Why the client itself stopped a reply.
struct Abort {
  bool set = false;
  HttpError::Kind kind = HttpError::Kind::kUnknown;
  std::string message;
  std::string errorValue;
  void Set(HttpError::Kind k, std::string m, std::string v = {}) {
    if (set) return;
    set = true;
    kind = k;
    message = std::move(m);
    errorValue = std::move(v);
  }
};

}  // namespace

QCoro::Task<HttpOutcome> QtHttpClient::Send(HttpRequest request) {
  if (request.cancel && request.cancel->IsCancelled())
    co_return HttpError{HttpError::Kind::kCancel, request.cancel->Reason(), {}, false, {}};
  const QUrl url(QString::fromStdString(request.url));
  if (!url.isValid() || url.host().isEmpty())
    co_return HttpError{HttpError::Kind::kUnknown, "invalid address: " + request.url, {}, false, {}};

  QNetworkRequest r(url);
  r.setMaximumRedirectsAllowed(3);
  // Qt's own inactivity limit backs the phase timers up once the request is out.
  r.setTransferTimeout(int(request.receiveTimeout.count()));
  r.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  r.setHeader(QNetworkRequest::UserAgentHeader, QString::fromStdString(userAgent_));
  for (const auto& [name, value] : request.headers)
    r.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));

  std::unique_ptr<QNetworkReply> reply(nam_->sendCustomRequest(r, QByteArray::fromStdString(request.method),
                                                               QByteArray::fromStdString(request.body)));
  QPointer<QNetworkReply> guard(reply.get());
  auto abort = std::make_shared<Abort>();
  auto phase = std::make_shared<Phase>(Phase::kConnect);
  QTimer timer;
  timer.setSingleShot(true);
  const auto stop = [guard, abort](HttpError::Kind k, std::string m, std::string v = {}) {
    abort->Set(k, std::move(m), std::move(v));
    if (guard) guard->abort();
  };
  QObject::connect(&timer, &QTimer::timeout, [stop, phase] { stop(TimeoutKind(*phase), "timed out"); });
  timer.start(request.connectTimeout);
  QNetworkReply* raw = reply.get();
  QObject::connect(raw, &QNetworkReply::uploadProgress, &timer, [&timer, phase, &request](qint64 sent, qint64) {
    if (sent <= 0 || *phase == Phase::kReceive) return;
    *phase = Phase::kSend;
    timer.start(request.sendTimeout);
  });
  QObject::connect(raw, &QNetworkReply::requestSent, &timer, [&timer, phase, &request] {
    *phase = Phase::kReceive;
    timer.start(request.receiveTimeout);
  });
  const size_t cap = request.maxBodyBytes;
  std::string body;
  QObject::connect(raw, &QNetworkReply::metaDataChanged, &timer, [raw, stop, cap] {
    const QVariant len = raw->header(QNetworkRequest::ContentLengthHeader);
    if (len.isValid() && len.toULongLong() > cap) stop(HttpError::Kind::kUnknown, {}, "too large");
  });
  QObject::connect(raw, &QNetworkReply::readyRead, &timer, [raw, stop, cap, &body, &timer, phase, &request] {
    *phase = Phase::kReceive;
    timer.start(request.receiveTimeout);
    if (raw->isOpen()) body += raw->readAll().toStdString();
    if (body.size() > cap) stop(HttpError::Kind::kUnknown, {}, "too large");
  });
  size_t cancelId = 0;
  if (request.cancel) {
    cancelId = request.cancel->OnCancel([stop, token = std::weak_ptr<CancelToken>(request.cancel)] {
      auto t = token.lock();
      stop(HttpError::Kind::kCancel, t ? t->Reason() : std::string("cancelled"));
    });
  }

  if (!raw->isFinished()) co_await qCoro(raw).waitForFinished(std::chrono::milliseconds(-1));
  timer.stop();
  if (request.cancel) request.cancel->Forget(cancelId);
  if (guard && raw->isOpen()) body += raw->readAll().toStdString();

  HttpResponse resp;
  const QVariant statusAttr = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  resp.status = statusAttr.isValid() ? statusAttr.toInt() : 0;
  resp.url = raw->url().toString().toStdString();
  for (const auto& pair : raw->rawHeaderPairs())
    resp.headers.emplace_back(pair.first.toLower().toStdString(), pair.second.toStdString());
  resp.body = std::move(body);

  if (abort->set) {
    HttpError e{abort->kind, abort->message, {}, abort->errorValue == "too large", {}};
    if (resp.status) e.response = std::move(resp);
    co_return e;
  }
  if (resp.status == 0) {
    const auto err = raw->error();
    HttpError e;
    // Our own stops are recorded above, so a cancellation here is Qt's
    // inactivity limit.
    e.kind = (err == QNetworkReply::TimeoutError || err == QNetworkReply::OperationCanceledError)
                 ? HttpError::Kind::kReceiveTimeout
             : IsConnectionError(err) ? HttpError::Kind::kConnection
                                      : HttpError::Kind::kUnknown;
    e.message = raw->errorString().toStdString();
    co_return e;
  }
  if (resp.body.size() > cap) co_return HttpError{HttpError::Kind::kUnknown, {}, {}, true, {}};
  if (!request.acceptAnyStatus && (resp.status < 200 || resp.status > 299)) {
    HttpError e{HttpError::Kind::kBadResponse, "HTTP " + std::to_string(resp.status), {}, false, std::move(resp)};
    co_return e;
  }
  co_return resp;
}

std::string UrlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += UrlEncode(k) + "=" + UrlEncode(v);
  }
  return out;
}

}  // namespace talvane::panel
