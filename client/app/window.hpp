// The main window: opened with its stored geometry, shown, hidden and closed,
// and brought forward when a later start hands its arguments over.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtCore/QSize>
#include <QtCore/QStringList>

#include <functional>
#include <optional>
#include <vector>

#include "client/models/config.hpp"

class QQuickWindow;

namespace talvane::app {

class SingleInstanceLock;

inline constexpr QSize kDefaultWindowSize{750, 600};
inline constexpr QSize kMinimumWindowSize{380, 400};

struct Display {
  std::optional<QPoint> visiblePosition;  // none: never matches
  QSize size;
  std::optional<QSize> visibleSize;
  std::optional<double> scaleFactor;
};

// Where the stored position puts the window: the point when (left, top) is
// not the origin and lies inside some display's visible area; else none
// (the window is centred).
std::optional<QPoint> StoredPlacement(const WindowProps& props, const std::vector<Display>& displays);
QSize StoredSize(const WindowProps& props);

class Window : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    std::function<void()> resumeRendering;
    std::function<void()> pauseRendering;
    // Ends the process (exit code 0).
    std::function<void()> exitProcess;
  };
  Window(SingleInstanceLock& lock, Hooks hooks, QObject* parent = nullptr);

  // Sizes and places the window; ends the process when the lock is lost.
  void Init(QQuickWindow* window, const WindowProps& props);
  void Show();
  void Hide();
  // To the task bar, where the window system has one.
  void Minimize();
  void Close();

  // A later start's arguments: carried out once Init has ended.
  void HandleSecondLaunch(const QStringList& arguments);
  bool Ready() const { return ready_; }
  QQuickWindow* Handle() const { return window_; }
  // The screens as displays (visible area of each).
  static std::vector<Display> Displays();
  // Whether the window system lets a client place its window (not Wayland).
  static bool CanPlaceWindows();

 Q_SIGNALS:
  void shown();

 private:
  void MarkSecondLaunchReady();
  void FlushSecondLaunch();
  SingleInstanceLock& lock_;
  Hooks hooks_;
  QQuickWindow* window_ = nullptr;
  std::optional<QStringList> pending_;
  bool ready_ = false;
};

}  // namespace talvane::app
