/*
 * Sizes and places the main window, then shows, hides or closes it on request. Init takes the
 * single-instance lock first, and only then touches the window and marks it ready. A second launch
 * may arrive before or after that: its arguments wait in pending_ until ready_ is set, and
 * FlushSecondLaunch then brings the window forward. Stored geometry is checked against the current
 * displays, so a position on a removed screen is not used.
 */
#include "client/app/window.hpp"

#include <QtCore/QTimer>
#include <QtGui/QCursor>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtQuick/QQuickWindow>

#include "client/app/single_instance.hpp"
#include "client/models/common_print.hpp"

namespace talvane::app {

std::optional<QPoint> StoredPlacement(const WindowProps& props, const std::vector<Display>& displays) {
  const double left = props.left.value_or(0);
  const double top = props.top.value_or(0);
  // Only both values at zero count as unset; 0, 50 is still looked up among the displays.
  if (left == 0 && top == 0) return std::nullopt;
  for (const auto& d : displays) {
    if (!d.visiblePosition) continue;
    // Without a visible size the full size is divided by the scale: 2560 x 1440 at 2.0 counts as
    // 1280 x 720.
    QSizeF size = d.visibleSize ? QSizeF(*d.visibleSize) : QSizeF(d.size) / d.scaleFactor.value_or(1.0);
    const QRectF area(QPointF(*d.visiblePosition), size);
    // The right and bottom edges are excluded, so with two 1920-wide displays side by side, left =
    // 1920 belongs to the second. Only the window's top left corner is tested.
    if (left >= area.left() && left < area.left() + area.width() && top >= area.top() &&
        top < area.top() + area.height())
      return QPoint(static_cast<int>(left), static_cast<int>(top));
  }
  return std::nullopt;
}

QSize StoredSize(const WindowProps& props) {
  if (props.width <= 0 || props.height <= 0) return kDefaultWindowSize;
  return QSize(static_cast<int>(props.width), static_cast<int>(props.height));
}

std::vector<Display> Window::Displays() {
  std::vector<Display> out;
  for (QScreen* s : QGuiApplication::screens()) {
    const QRect g = s->availableGeometry();
    out.push_back(Display{g.topLeft(), s->size(), g.size(), s->devicePixelRatio()});
  }
  return out;
}

bool Window::CanPlaceWindows() {
  return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

Window::Window(SingleInstanceLock& lock, Hooks hooks, QObject* parent)
    : QObject(parent), lock_(lock), hooks_(std::move(hooks)) {}

void Window::Init(QQuickWindow* window, const WindowProps& props) {
  // Without the lock window_ stays null and ready_ stays false, so waiting arguments are not
  // carried out even if the hook returns.
  if (!lock_.Acquire()) {
    if (hooks_.exitProcess) hooks_.exitProcess();
    return;
  }
  window_ = window;
  if (window_ != nullptr) {
    window_->setMinimumSize(kMinimumWindowSize);
    // Each side is raised on its own: a stored 300 x 700 becomes 380 x 700.
    const QSize size = StoredSize(props).expandedTo(kMinimumWindowSize);
    window_->resize(size);
    if (CanPlaceWindows()) {
      if (auto at = StoredPlacement(props, Displays())) {
        window_->setPosition(*at);
      } else {
        // Centres on the screen under the mouse pointer, else on the primary one. A 750 x 600
        // window on a 1920 x 1080 area at the origin lands at 584, 239.
        QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
        if (screen == nullptr) screen = QGuiApplication::primaryScreen();
        if (screen != nullptr) {
          const QRect g = screen->availableGeometry();
          window_->setPosition(g.center() - QPoint(size.width() / 2, size.height() / 2));
        }
      }
    }
  }
  MarkSecondLaunchReady();
}

void Window::Show() {
  // Rendering resumes before the window is shown, and does so even when there is no window yet.
  if (hooks_.resumeRendering) hooks_.resumeRendering();
  if (window_ == nullptr) return;
  window_->show();
  window_->raise();
  window_->requestActivate();
  Q_EMIT shown();
}

void Window::Hide() {
  if (hooks_.pauseRendering) hooks_.pauseRendering();
  if (window_ != nullptr) window_->hide();
}

void Window::Minimize() {
  if (window_ != nullptr) window_->showMinimized();
}

void Window::Close() {
  if (window_ != nullptr) window_->close();
  if (hooks_.exitProcess) hooks_.exitProcess();
}

void Window::HandleSecondLaunch(const QStringList& arguments) {
  // One slot only: a further launch before the flush replaces these arguments.
  pending_ = arguments;
  QTimer::singleShot(0, this, [this] { FlushSecondLaunch(); });
}

void Window::MarkSecondLaunchReady() {
  ready_ = true;
  QTimer::singleShot(0, this, [this] { FlushSecondLaunch(); });
}

void Window::FlushSecondLaunch() {
  // Both callers queue a flush. The first to find the window ready and arguments present takes
  // them; another then finds nothing and returns.
  if (!ready_ || !pending_) return;
  const QStringList args = *std::exchange(pending_, std::nullopt);
  CommonPrint::Instance().Log("second launch: " + args.join(QLatin1Char(' ')).toStdString());
  if (window_ == nullptr) return;
  if (window_->windowState() & Qt::WindowMinimized) window_->showNormal();
  Show();
}

}  // namespace talvane::app
