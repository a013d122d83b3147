/*
 * Fetches images over HTTP, keeps them as files on disk, and hands views a local file address. A
 * CachedImage looks its address up once after it is complete, shows a stored file at once, even an
 * expired one, and downloads when there is none or its time has passed. The FileCache shared by
 * the images writes each download to a new file and records path and expiry in index.json, which
 * is read on first use. Downloads report back through a callback, which updates the image if it
 * still exists.
 */
#include "client/widgets/image_cache.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

namespace talvane::widgets {
namespace {

// An answer with no-cache or no-store is still stored, but expires at once, so the next lookup
// shows it and fetches again. With "public, max-age=600" the entry holds for ten minutes; without
// a max-age the default validity applies.
QDateTime ValidTillFromReply(const QNetworkReply& reply) {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  const QString cc = QString::fromLatin1(reply.rawHeader("Cache-Control")).toLower();
  if (cc.contains(QLatin1String("no-cache")) || cc.contains(QLatin1String("no-store"))) return now;
  static const QRegularExpression maxAge(QStringLiteral("max-age\\s*=\\s*(\\d+)"));
  if (const auto m = maxAge.match(cc); m.hasMatch()) return now.addSecs(m.captured(1).toLongLong());
  return now.addSecs(FileCache::kDefaultValiditySeconds);
}

}  // namespace

FileCache& FileCache::instance() {
  static FileCache* cache = new FileCache;
  return *cache;
}

FileCache::FileCache() {
  dir_ = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/network_files");
}

// Clearing the flag and the index makes the next lookup or put read the index of the new
// directory.
void FileCache::setDirectory(const QString& dir) {
  dir_ = dir;
  loaded_ = false;
  index_.clear();
}

void FileCache::ensureLoaded() {
  if (loaded_) return;
  // Set before reading, so a missing or unreadable index counts as an empty cache and is not tried
  // again on each call.
  loaded_ = true;
  QDir().mkpath(dir_);
  QFile f(dir_ + QStringLiteral("/index.json"));
  if (!f.open(QIODevice::ReadOnly)) return;
  const QJsonObject all = QJsonDocument::fromJson(f.readAll()).object();
  for (auto it = all.begin(); it != all.end(); ++it) {
    const QJsonObject e = it.value().toObject();
    Entry entry{e.value(QStringLiteral("file")).toString(),
                QDateTime::fromMSecsSinceEpoch(qint64(e.value(QStringLiteral("validTill")).toDouble()), Qt::UTC)};
    // Entries whose file has gone from disk are dropped, so a lookup misses and the image is
    // downloaded again.
    if (QFile::exists(entry.file)) index_.insert(it.key(), entry);
  }
}

void FileCache::saveIndex() const {
  QJsonObject all;
  for (auto it = index_.begin(); it != index_.end(); ++it)
    all.insert(it.key(), QJsonObject{{QStringLiteral("file"), it->file},
                                     {QStringLiteral("validTill"), double(it->validTill.toMSecsSinceEpoch())}});
  // QSaveFile replaces the old index only on commit, so an interrupted write leaves the previous
  // one whole.
  QSaveFile f(dir_ + QStringLiteral("/index.json"));
  if (f.open(QIODevice::WriteOnly)) {
    f.write(QJsonDocument(all).toJson(QJsonDocument::Compact));
    f.commit();
  }
}

std::optional<FileCache::Entry> FileCache::lookup(const QString& key) {
  ensureLoaded();
  const auto it = index_.constFind(key);
  if (it == index_.constEnd()) return std::nullopt;
  return *it;
}

FileCache::Entry FileCache::put(const QString& key, const QByteArray& data, const QDateTime& validTill) {
  ensureLoaded();
  // A fresh name for every version, so that views holding the old file see
  // a new address and load again.
  const QString hash = QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
  const QString suffix = key.endsWith(QLatin1String(".svg")) ? QStringLiteral(".svg") : QString();
  const QString path = QStringLiteral("%1/%2-%3-%4%5")
                           .arg(dir_, hash)
                           .arg(QDateTime::currentMSecsSinceEpoch())
                           .arg(++serial_)
                           .arg(suffix);
  QSaveFile f(path);
  // On failure the returned entry has an empty file, which download turns into nullopt; the old
  // version and its index entry stay, since they are touched only after the commit.
  if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !f.commit()) return {};
  const auto old = index_.constFind(key);
  if (old != index_.constEnd() && old->file != path) QFile::remove(old->file);
  Entry entry{path, validTill};
  index_.insert(key, entry);
  saveIndex();
  return entry;
}

void FileCache::download(const QString& url, const QString& key, std::function<void(std::optional<Entry>)> done,
                         const QVariantMap& headers) {
  if (!net_) net_ = new QNetworkAccessManager(this);
  ++downloads_;
  QNetworkRequest request{QUrl(url)};
  // Redirects are followed, but not from https to http.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  for (auto it = headers.begin(); it != headers.end(); ++it) request.setRawHeader(it.key().toUtf8(), it.value().toString().toUtf8());
  QNetworkReply* reply = net_->get(request);
  connect(reply, &QNetworkReply::finished, this, [this, reply, key, done = std::move(done)] {
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300) {
      done(std::nullopt);
      return;
    }
    const Entry entry = put(key, reply->readAll(), ValidTillFromReply(*reply));
    done(entry.file.isEmpty() ? std::nullopt : std::optional<Entry>(entry));
  });
}

bool CachedImage::isNetworkImageUrl(const QString& url) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid()) return false;
  const QString scheme = parsed.scheme();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

void CachedImage::setUrl(const QString& url) {
  if (url == url_) return;
  url_ = url;
  emit urlChanged();
}

void CachedImage::componentComplete() {
  // Looked up once, without waiting; later addresses are not looked up.
  QTimer::singleShot(0, this, [this] { lookUp(); });
}

void CachedImage::lookUp() {
  if (started_) return;
  started_ = true;
  if (!isNetworkImageUrl(url_)) return;
  auto& cache = FileCache::instance();
  const auto entry = cache.lookup(url_);
  if (entry) {
    // An expired file stays on show while its replacement loads.
    setFile(entry->file);
    if (entry->validTill > QDateTime::currentDateTimeUtc()) return;
  }
  fetch();
}

void CachedImage::fetch() {
  failed_ = false;
  setBusy(true);
  // The cache outlives the image, so the callback must check that the image is still there.
  QPointer<CachedImage> self(this);
  FileCache::instance().download(
      url_, url_,
      [self](std::optional<FileCache::Entry> fresh) {
        if (!self) return;
        if (fresh) self->setFile(fresh->file);
        // Needs setFile to have run first. A failed refresh that still has an old file to show
        // does not count as failed.
        self->failed_ = !fresh && self->file_.isEmpty();
        self->busy_ = false;
        // Emitted after failed_ is set, so handlers of this signal read the final state.
        emit self->busyChanged();
      },
      headers_);
}

void CachedImage::reload() {
  // Before the first lookup there is nothing to repeat, and a running download is left to finish.
  if (!started_ || busy_ || !isNetworkImageUrl(url_)) return;
  // With the file cleared, a download that fails now sets failed_. The stored entry stays in the
  // cache.
  setFile(QString());
  fetch();
}

// Takes effect at the next fetch. Headers are not part of the cache key, which is the address
// alone.
void CachedImage::setHeaders(const QVariantMap& headers) {
  if (headers == headers_) return;
  headers_ = headers;
  emit headersChanged();
}

void CachedImage::setFile(const QString& path) {
  const QUrl f = QUrl::fromLocalFile(path);
  if (f == file_) return;
  file_ = f;
  emit fileChanged();
}

void CachedImage::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  emit busyChanged();
}

}  // namespace talvane::widgets
