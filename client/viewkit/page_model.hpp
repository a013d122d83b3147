// The model of a page over the shell that loads what it shows: whether the
// page is shown, whether it is loading and the error of its last load,
// with the page's life and the services it loads with.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include "client/viewkit/page_life.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

class PageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

 public:
  PageModel(ViewServices s, QObject* parent) : QObject(parent), s_(s) {}

  bool shown() const { return page_.shown(); }
  bool loading() const { return loading_; }
  QString errorText() const { return error_; }

 Q_SIGNALS:
  void changed();
  void shownChanged();

 protected:
  ViewServices s_;
  PageLife page_;
  bool loading_ = true;
  QString error_;
};

}  // namespace talvane::views
