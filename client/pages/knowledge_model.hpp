// The knowledge centre (the panel's usage documents by category, in the
// client's language) and one article as rich text whose web links open in
// the browser.
#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtCore/QVariantList>

#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/panel/knowledge.hpp"
#include "client/viewkit/page_model.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

// "30 minutes ago", "5 hours ago", "3 days ago", else the date, of a panel
// time at a moment (milliseconds).
QString KnowledgeAge(int64_t panelTime, int64_t nowMs);
// The language the panel is asked in, from the language setting.
std::string KnowledgeLanguageSetting(state::Container& c);

// The base is named in full so that QML tooling finds its members.
class KnowledgeCenterModel : public talvane::views::PageModel {
  Q_OBJECT
  // [{name, count, items: [{id, title, age}]}]
  Q_PROPERTY(QVariantList categories READ categories NOTIFY changed)

 public:
  explicit KnowledgeCenterModel(ViewServices s, QObject* parent = nullptr);

  QVariantList categories() const;
  const panel::KnowledgeList& List() const { return list_; }

  Q_INVOKABLE void open();
  Q_INVOKABLE void close();
  Q_INVOKABLE void refresh() { Fetch(); }
  Q_INVOKABLE void openArticle(qint64 id, const QString& title);

  void ShowLoaded(panel::KnowledgeList list);
  QCoro::Task<void> Fetch();
  std::function<int64_t()> nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  std::function<void(int64_t, const QString&)> showArticle;

 private:
  panel::KnowledgeList list_;
};

// The base is named in full so that QML tooling finds its members.
class KnowledgeArticleModel : public talvane::views::PageModel {
  Q_OBJECT
  Q_PROPERTY(bool hasArticle READ hasArticle NOTIFY changed)
  // The sheet's title: the row's title it was opened from.
  Q_PROPERTY(QString frameTitle READ frameTitle NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString category READ category NOTIFY changed)
  Q_PROPERTY(QString time READ time NOTIFY changed)
  // The article as the panel sends it (HTML, Markdown or plain text).
  Q_PROPERTY(QString body READ body NOTIFY changed)

 public:
  explicit KnowledgeArticleModel(ViewServices s, QObject* parent = nullptr);

  bool hasArticle() const { return article_.has_value(); }
  QString frameTitle() const { return frameTitle_; }
  QString title() const;
  QString category() const;
  QString time() const;
  QString body() const;

  void Open(int64_t id, const QString& title);
  Q_INVOKABLE void close();
  Q_INVOKABLE void refresh() { Fetch(); }
  // A tapped link: web links go to the browser; other schemes only when
  // another program may be handed them; anything without a scheme nowhere.
  Q_INVOKABLE void openLink(const QString& link);

  void ShowLoaded(panel::KnowledgeDetail article, const QString& title);
  QCoro::Task<void> Fetch();
  std::function<bool(const QUrl&)> openUrl;

 private:
  int64_t id_ = 0;
  QString frameTitle_;
  std::optional<panel::KnowledgeDetail> article_;
};

}  // namespace talvane::views
