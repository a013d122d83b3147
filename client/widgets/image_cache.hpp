// The process-wide cache of downloaded files (keyed by address), and the QML
// object with which an image looks its address up: a valid entry is used
// as is, a stale one is shown at once and replaced when a fresh download
// arrives; a failed download leaves things as they were.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace talvane::widgets {

class FileCache : public QObject {
  Q_OBJECT

 public:
  struct Entry {
    QString file;
    QDateTime validTill;
  };

  static FileCache& instance();

  // Where files and the index live; the default is under the user's cache
  // location. Changing it forgets the entries held in memory.
  void setDirectory(const QString& dir);
  QString directory() const { return dir_; }

  std::optional<Entry> lookup(const QString& key);
  Entry put(const QString& key, const QByteArray& data, const QDateTime& validTill);
  // Downloads `url` and stores it under `key`; `done` gets the new entry, or
  // nothing when the download failed.
  void download(const QString& url, const QString& key, std::function<void(std::optional<Entry>)> done,
                const QVariantMap& headers = {});

  int downloadsStarted() const { return downloads_; }

  // How long a download without a usable max-age stays valid.
  static constexpr qint64 kDefaultValiditySeconds = 7 * 24 * 3600;

 private:
  FileCache();
  void ensureLoaded();
  void saveIndex() const;

  QString dir_;
  bool loaded_ = false;
  QHash<QString, Entry> index_;
  QNetworkAccessManager* net_ = nullptr;
  int downloads_ = 0;
  quint64 serial_ = 0;
};

class CachedImage : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
  Q_PROPERTY(QUrl file READ file NOTIFY fileChanged)
  Q_PROPERTY(bool isSvg READ isSvg NOTIFY urlChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  // Request headers of the download (name to text).
  Q_PROPERTY(QVariantMap headers READ headers WRITE setHeaders NOTIFY headersChanged)
  // The last download failed and no file is there.
  Q_PROPERTY(bool failed READ failed NOTIFY busyChanged)

 public:
  using QObject::QObject;

  QString url() const { return url_; }
  void setUrl(const QString& url);
  QUrl file() const { return file_; }
  bool isSvg() const { return url_.endsWith(QLatin1String(".svg")); }
  bool busy() const { return busy_; }
  QVariantMap headers() const { return headers_; }
  void setHeaders(const QVariantMap& headers);
  bool failed() const { return failed_; }
  // Downloads the address again, whatever the cache holds.
  Q_INVOKABLE void reload();

  Q_INVOKABLE static bool isNetworkImageUrl(const QString& url);

  void classBegin() override {}
  void componentComplete() override;

 signals:
  void urlChanged();
  void fileChanged();
  void busyChanged();
  void headersChanged();

 private:
  void lookUp();
  void setFile(const QString& path);
  void setBusy(bool busy);
  void fetch();

  QString url_;
  QUrl file_;
  bool started_ = false;
  bool busy_ = false;
  bool failed_ = false;
  QVariantMap headers_;
};

}  // namespace talvane::widgets
