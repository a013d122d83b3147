// The home shell's state: the pages of the current layout, the current page,
// the checking overlay, and the start-up subscription check that turns the
// panel subscription into the applied subscription profile.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QStringList>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/completer.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

inline constexpr Millis kCorePoll{50};
inline constexpr Millis kCoreWaitLimit{30000};
inline constexpr int kSubscribeAttempts = 3;
inline constexpr Millis kSubscribeRetryPause{2000};
inline constexpr Millis kProfileDownloadLimit{12000};
inline constexpr Millis kReentryWait{200};
inline constexpr Millis kAutoDelayPause{100};

// The text of a caught failure.
std::string ErrorText(const std::exception_ptr& e);
// A new subscription profile for the address.
Profile NewSubscriptionProfile(const std::string& url);
// Some stored profile has an address.
bool HasValidLocalConfig(state::Container& c);

class HomeModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool overlay READ overlay NOTIFY overlayChanged)
  Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)
  Q_PROPERTY(QString currentPage READ currentPage NOTIFY currentPageChanged)
  Q_PROPERTY(QStringList pages READ pages NOTIFY pagesChanged)
  Q_PROPERTY(int viewWidth READ viewWidth WRITE setViewWidth NOTIFY pagesChanged)
  Q_PROPERTY(bool mobile READ mobile NOTIFY pagesChanged)
  // A page switch slides in (the "Tab animation" setting, mobile layout only).
  Q_PROPERTY(bool animatePages READ animatePages NOTIFY pagesChanged)
  Q_PROPERTY(int currentIndex READ currentIndex NOTIFY currentPageChanged)

 public:
  explicit HomeModel(ViewServices s, QObject* parent = nullptr);
  ~HomeModel() override;

  // Never over a kept profile: the list may be read after the check began.
  bool overlay() const { return overlay_ && !HasValidLocalConfig(*s_.container); }
  bool checking() const { return running_; }
  QString currentPage() const { return currentPage_; }
  QStringList pages() const;
  int viewWidth() const { return viewWidth_; }
  void setViewWidth(int w);
  bool mobile() const { return viewWidth_ <= 600; }
  bool animatePages() const;
  int currentIndex() const;

  // The shell came up: listens to the refresh signal (which runs the check
  // at once) from now on.
  Q_INVOKABLE void start();
  // The shell goes: running checks drop their later steps.
  Q_INVOKABLE void stop();
  Q_INVOKABLE void toPage(const QString& page);
  Q_INVOKABLE void dismissOverlay();

  // Runs the check, or waits for the running one and runs once more.
  QCoro::Task<void> CheckSubscriptionAndLoadConfig();
  // The automatic delay test after a load; not awaited by the check.
  QCoro::Task<void> AutoTestDelay();

 Q_SIGNALS:
  void overlayChanged();
  void checkingChanged();
  void currentPageChanged();
  void pagesChanged();
  void checkFinished();

 private:
  bool Gone() const { return stopped_; }
  void SetOverlay(bool on);
  QCoro::Task<void> RunCheck();
  QCoro::Task<bool> WaitForCore();
  QCoro::Task<bool> TryUpdateNodesFromLocalProfileUrl();
  QCoro::Task<void> UpdateSubscriptionProfile(Profile profile, std::string url);
  QCoro::Task<void> LoadSubscriptionProfile(std::string url);
  QCoro::Task<Profile> FetchProfileData(Profile profile, std::string url);
  void StartAutoTestDelay();
  void SetStatusCheckError();

  ViewServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Gone only with the model (alive_ ends with every stop).
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  bool stopped_ = false;
  bool overlay_ = true;
  bool running_ = false;
  std::optional<Completer<Unit>> done_;
  int64_t lastTick_ = -1;
  QString currentPage_ = QStringLiteral("dashboard");
  int viewWidth_ = 1000;
  state::Subscription refreshSub_, settingsSub_, profilesSub_;
};

}  // namespace talvane::views
