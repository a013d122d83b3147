// The theme as the screens see it: seed colour, light or dark, scheme
// variant, pure black and the effective text scale, following the theme
// settings and the system's brightness.
#pragma once

#include <QtCore/QObject>
#include <QtGui/QColor>

#include "client/models/config.hpp"
#include "client/state/container.hpp"

namespace talvane::app {

inline constexpr double kMinTextScale = 0.8;
inline constexpr double kMaxTextScale = 1.4;
inline constexpr uint32_t kFallbackAccent = 0xFF1976D2;

// The setting's scale when enabled, else the system's, held to 0.8 to 1.4.
double EffectiveTextScale(const TextScale& setting, double systemFactor);

class ThemeManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(QColor seed READ seed NOTIFY changed)
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(QString variant READ variant NOTIFY changed)
  Q_PROPERTY(bool pureBlack READ pureBlack NOTIFY changed)
  Q_PROPERTY(double textScale READ textScale NOTIFY changed)

 public:
  // accent: the system's accent colour, used when the theme names none.
  ThemeManager(state::Container& c, QColor accent = QColor::fromRgba(kFallbackAccent), QObject* parent = nullptr);

  QColor seed() const { return seed_; }
  bool dark() const { return dark_; }
  QString variant() const { return variant_; }
  bool pureBlack() const { return pureBlack_; }
  double textScale() const { return textScale_; }
  // The system's accent colour, once it is known.
  void SetAccent(QColor accent) {
    accent_ = accent;
    Apply();
  }
  // The window's logical size, into the view-size state.
  Q_INVOKABLE void updateViewSize(double width, double height);

 Q_SIGNALS:
  void changed();

 private:
  void Apply();
  state::Container& c_;
  QColor accent_;
  QColor seed_;
  bool dark_ = false;
  QString variant_;
  bool pureBlack_ = false;
  double textScale_ = 1.0;
  state::Subscription themeSub_, brightnessSub_;
};

}  // namespace talvane::app
