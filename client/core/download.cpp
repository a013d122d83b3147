#include "client/core/download.hpp"

#include <memory>
#include <stdexcept>

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <qcoro/qcoronetworkreply.h>

namespace talvane::core {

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
    throw std::runtime_error(reply->errorString().toStdString());
  }
  for (const auto& [k, v] : reply->rawHeaderPairs()) out.headers[k.toLower().toStdString()] = v.toStdString();
  out.body = reply->readAll().toStdString();
  if (out.status < 200 || out.status > 299) {
    throw std::runtime_error("HTTP status " + std::to_string(out.status));
  }
  co_return out;
}

}  // namespace talvane::core
