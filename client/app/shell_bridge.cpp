/*
 * Passes the shell's state to QML and its calls back into the container. The navigation value is
 * read through a provider object whose change signal is forwarded as navigationChanged, while page
 * switches, back blocking and width reports are written to the providers' notifiers.
 */
#include "client/app/shell_bridge.hpp"

#include <QtCore/QTimer>

#include "client/app/shell_providers.hpp"
#include "client/l10n/lookup.hpp"

namespace talvane::app {

ShellBridge::ShellBridge(state::Container& c, QObject* parent)
    : QObject(parent), c_(c), navigation_(state::ProviderObject::Make(c, navigationStateProvider, this)) {
  connect(navigation_, &state::ProviderObject::valueChanged, this, &ShellBridge::navigationChanged);
}

void ShellBridge::toPage(const QString& label) {
  // A label that names no page is ignored and the current page stays.
  if (auto page = EnumFromName<PageLabel>(label.toStdString())) c_.NotifierOf(currentPageLabelProvider).Set(*page);
}

void ShellBridge::reportContentWidth(double contentWidth) {
  // Nothing is stored before the first report, so that one always passes; a repeat of the same
  // width ends here.
  if (lastContentWidth_ == contentWidth) return;
  lastContentWidth_ = contentWidth;
  // After the frame in which the layout happened, never during it.
  QTimer::singleShot(0, this, [this, contentWidth] {
    // The view size is read when the timer fires, not when the width was reported. A view 1000
    // wide with 800 of content gives a side bar of 200.
    c_.NotifierOf(sideWidthProvider).Set(c_.Read(viewSizeProvider).first - contentWidth);
  });
}

QString ShellBridge::railLabel(const QString& label, const QString& description) const {
  const std::string key = (label == QLatin1String("profile") && !description.isEmpty() ? description : label).toStdString();
  return l10n::lookupText(QString::fromStdString(key), key, {});
}

void ShellBridge::backBlock() { c_.NotifierOf(backBlockProvider).Set(true); }
void ShellBridge::unBackBlock() { c_.NotifierOf(backBlockProvider).Set(false); }

}  // namespace talvane::app
