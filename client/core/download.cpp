#include "client/core/download.hpp"

#include <memory>
#include <stdexcept>

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <qcoro/qcoronetworkreply.h>

#include "client/l10n/app_localizations.hpp"
#include "client/models/common_print.hpp"

namespace talvane::core {

namespace {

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

}  // namespace

DownloadError::Kind DownloadErrorKind(const std::exception& e) {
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
      break;
  }
  return e.what();
}

QCoro::Task<HttpResponse> QtDownloader::Get(std::string url, std::string userAgent) {
  auto nam = std::make_unique<QNetworkAccessManager>();
  QNetworkRequest req(QUrl(QString::fromStdString(url)));
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  req.setMaximumRedirectsAllowed(10);
  req.setTransferTimeout(static_cast<int>(bound_.count()));
  if (!userAgent.empty()) req.setHeader(QNetworkRequest::UserAgentHeader, QString::fromStdString(userAgent));
  std::unique_ptr<QNetworkReply> reply(nam->get(req));
  co_await reply.get();
  HttpResponse out;
  out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (reply->error() != QNetworkReply::NoError && out.status == 0) {
    throw DownloadError(KindOf(reply->error()), reply->errorString().toStdString());
  }
  for (const auto& [k, v] : reply->rawHeaderPairs()) out.headers[k.toLower().toStdString()] = v.toStdString();
  out.body = reply->readAll().toStdString();
  if (out.status < 200 || out.status > 299) {
    throw DownloadError(DownloadError::Kind::kBadResponse, "HTTP status " + std::to_string(out.status));
  }
  co_return out;
}

}  // namespace talvane::core
