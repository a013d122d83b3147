// What every settings page's model says to the settings host: that it
// changed, a transient status message and a message dialog. The hub
// forwards those of the pages it holds, so the host listens to one model.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

namespace talvane::views {

class SettingsPageModel : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 Q_SIGNALS:
  void changed();
  // A transient status message.
  void notify(const QString& text);
  // A message dialog: an empty title is the "tip" text.
  void message(const QString& title, const QString& text);
};

}  // namespace talvane::views
