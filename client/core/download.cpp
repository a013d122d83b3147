/*
 * Fetches one URL into memory under a size limit and sorts each failure into a kind that decides
 * what the user reads. Get makes its own network manager and reply for the call, gathers the body
 * in signal handlers while it is suspended, and judges the outcome only once the reply has
 * finished. The handlers share body and tooLarge with the coroutine's frame. A failed profile
 * download is then logged and worded by DownloadFailureText, which shows the error's own reason
 * only for the transfer and size kinds.
 */
#include "client/core/download.hpp"

#include <memory>
#include <utility>
#include <stdexcept>

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <qcoro/qcoronetworkreply.h>

#include "client/l10n/app_localizations.hpp"
#include "client/models/common_print.hpp"

namespace talvane::core {

namespace {

// The errors named here keep Qt's own text for the user, since DownloadFailureText passes
// kTransfer through. Whatever falls to the default is shown as the general unknown-error text
// instead.
DownloadError::Kind KindOf(QNetworkReply::NetworkError e) {
  switch (e) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
      return DownloadError::Kind::kTransfer;
    default:
      return DownloadError::Kind::kUnknown;
  }
}

struct DeleteLater {
  void operator()(QObject* o) const { o->deleteLater(); }
};

[[noreturn]] void ThrowTooLarge(int64_t limit) {
  const l10n::AppLocalizations texts;
  // The text takes whole mebibytes, rounded down: the default limit of 67108864 bytes shifted
  // right by 20 gives 64.
  throw DownloadError(DownloadError::Kind::kTooLarge,
                      texts.subscriptionTooLarge(static_cast<qint64>(limit >> 20)).toStdString());
}

}  // namespace

DownloadError::Kind DownloadErrorKind(const std::exception& e) {
  // The cast also matches classes derived from DownloadError, so a DownloadErrorTold keeps its
  // kind.
  const auto* d = dynamic_cast<const DownloadError*>(&e);
  return d ? d->kind() : DownloadError::Kind::kUnknown;
}

std::string DownloadFailureText(const std::exception& e) {
  CommonPrint::Instance().Log(std::string("getFileResponseForUrl error ") + e.what());
  const l10n::AppLocalizations texts;
  switch (DownloadErrorKind(e)) {
    case DownloadError::Kind::kUnknown:
      return texts.unknownNetworkError().toStdString();
    case DownloadError::Kind::kBadResponse:
      return texts.networkException().toStdString();
    case DownloadError::Kind::kTransfer:
    case DownloadError::Kind::kTooLarge:
      break;
  }
  return e.what();
}

QCoro::Task<HttpResponse> QtDownloader::Get(std::string url, std::string userAgent) {
  // Both go from the loop: an abort ends the transfer, and this frame, from
  // inside the reply's own call.
  std::unique_ptr<QNetworkAccessManager, DeleteLater> nam(new QNetworkAccessManager);
  QNetworkRequest req(QUrl(QString::fromStdString(url)));
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  req.setMaximumRedirectsAllowed(10);
  req.setTransferTimeout(static_cast<int>(bound_.count()));
  // The size limit below bounds what a compressed answer decodes to.
  req.setDecompressedSafetyCheckThreshold(-1);
  if (!userAgent.empty()) req.setHeader(QNetworkRequest::UserAgentHeader, QString::fromStdString(userAgent));
  std::unique_ptr<QNetworkReply, DeleteLater> reply(nam->get(req));
  // The body is taken as it comes, so that no more than the limit is held.
  QByteArray body;
  bool tooLarge = false;
  QNetworkReply* r = reply.get();
  const int64_t limit = limit_;
  // Aborted from the loop, not inside the reply's own signal.
  auto refuse = [r, &tooLarge] {
    // Both handlers below may refuse the same answer; the exchange lets only the first call queue
    // an abort.
    if (std::exchange(tooLarge, true)) return;
    QMetaObject::invokeMethod(r, [r] { r->abort(); }, Qt::QueuedConnection);
  };
  QObject::connect(r, &QNetworkReply::metaDataChanged, r, [r, limit, refuse] {
    const QVariant declared = r->header(QNetworkRequest::ContentLengthHeader);
    // A compressed body decodes to at least about its own size.
    if (declared.isValid() && declared.toLongLong() > limit) refuse();
  });
  QObject::connect(r, &QNetworkReply::readyRead, r, [r, limit, refuse, &body, &tooLarge] {
    if (tooLarge) return;
    // Reads at most one byte past the limit, which is enough to tell full from too large. With a
    // limit of 100 and 90 bytes held it asks for 11: a body of exactly 100 passes, 101 is refused.
    body += r->read(limit + 1 - body.size());
    if (body.size() > limit) refuse();
  });
  co_await reply.get();
  // Tested before the reply's error, because the abort leaves an error of its own that would hide
  // the real reason.
  if (tooLarge) {
    ThrowTooLarge(limit);
  }
  HttpResponse out;
  out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Qt also sets an error for statuses such as 404. Those have a status, so they pass here and
  // become kBadResponse below; only a transfer without any HTTP answer is thrown here.
  if (reply->error() != QNetworkReply::NoError && out.status == 0) {
    throw DownloadError(KindOf(reply->error()), reply->errorString().toStdString());
  }
  for (const auto& [k, v] : reply->rawHeaderPairs()) out.headers[k.toLower().toStdString()] = v.toStdString();
  // Takes what is still unread after the last readyRead. The body holds no more than the limit at
  // this point, so the count asked for is at least 1.
  body += reply->read(limit + 1 - body.size());
  if (body.size() > limit) {
    ThrowTooLarge(limit);
  }
  out.body = body.toStdString();
  if (out.status < 200 || out.status > 299) {
    throw DownloadError(DownloadError::Kind::kBadResponse, "HTTP status " + std::to_string(out.status));
  }
  co_return out;
}

}  // namespace talvane::core
