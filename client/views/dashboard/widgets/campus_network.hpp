// Campus-network mode: the proxy servers' addresses pinned in the hosts of
// the user's core patch (from the operator's list, or resolved over public
// DNS-over-HTTPS, optionally with a carrier line's client subnet), so that
// the core never asks the local resolver for them.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/values.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/viewkit/page_made.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::panel {
class HttpClient;
}

namespace talvane::views {

enum class CampusOperator { kAuto, kTelecom, kUnicom, kMobile };
inline constexpr CampusOperator kCampusOperators[] = {CampusOperator::kAuto, CampusOperator::kTelecom,
                                                      CampusOperator::kUnicom, CampusOperator::kMobile};
std::string CampusOperatorLabel(CampusOperator op);
std::optional<std::string> CampusOperatorSubnet(CampusOperator op);

// The carrier line, for this run of the client only.
extern const providers::ValueProvider<CampusOperator> campusOperatorProvider;

// The four public resolvers answering JSON queries (two at /dns-query, two
// at /resolve).
std::vector<std::string> DefaultCampusResolvers();

// "address domain" texts: exactly two parts at single spaces.
StringMap ParseCampusHosts(const std::vector<std::string>& texts);
// The server domains of a profile's text, by a line scan of its proxies.
std::vector<std::string> ParseDomainsFromYaml(const std::string& text);
std::optional<std::string> ExtractJsonStyleServerValue(const std::string& line);
std::string CleanServerString(const std::string& raw);
// Keeps domains only: no IPv4 address, nothing that looks like IPv6.
bool IsServerDomain(const std::string& value);

// The first A record of four resolvers racing; none when none answers.
QCoro::Task<std::optional<std::string>> QueryDomainIp(panel::HttpClient& http, std::vector<std::string> resolvers,
                                                      std::string domain, std::optional<std::string> subnet);
// Domains in groups of five, each group at once, one group after another.
QCoro::Task<StringMap> BuildHostsFromDomains(panel::HttpClient& http, std::vector<std::string> resolvers,
                                             std::vector<std::string> domains, std::optional<std::string> subnet);

// The patch and the DNS override with the mode on (the entries merged into
// the hosts) or off (every host entry removed).
void SetCampusNetworkEnabled(state::Container& c, bool on, const StringMap& entries = {});
bool CampusNetworkOn(state::Container& c);

// Made by its card (CampusNetworkModel {}) or with its services.
class CampusNetworkModel : public PageMadeModel {
  Q_OBJECT
  Q_PROPERTY(bool on READ on NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(int operatorIndex READ operatorIndex NOTIFY changed)
  Q_PROPERTY(QString operatorLabel READ operatorLabel NOTIFY changed)
  Q_PROPERTY(QStringList operatorLabels READ operatorLabels CONSTANT)

 public:
  explicit CampusNetworkModel(QObject* parent = nullptr) : PageMadeModel(parent) {}
  explicit CampusNetworkModel(ViewServices s, QObject* parent = nullptr);
  ~CampusNetworkModel() override;

  bool on() const;
  bool busy() const { return busy_; }
  int operatorIndex() const;
  // Empty for the automatic line.
  QString operatorLabel() const;
  QStringList operatorLabels() const;

  Q_INVOKABLE void start();
  Q_INVOKABLE void stop();
  // After the user confirmed.
  Q_INVOKABLE void enable();
  Q_INVOKABLE void disable();
  Q_INVOKABLE void pickOperator(int index);

  QCoro::Task<void> Enable();
  QCoro::Task<void> Disable();
  // The server domains of the current profile: its file, else the core's
  // view of it.
  QCoro::Task<std::vector<std::string>> ProfileDomains();

  // The resolvers asked; a setting of the client.
  std::vector<std::string> resolvers = DefaultCampusResolvers();
  // Where lookups go (none: the plain client of the services).
  panel::HttpClient* http = nullptr;

 Q_SIGNALS:
  void changed();
  // The confirmation-style message with a check mark.
  void message(const QString& text);
  // A failed run: its text for the status line.
  void failed(const QString& text);

 private:
  void TakeServices(const ViewServices& s) override { s_ = s; }
  ViewServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(false);
  bool busy_ = false;
  state::Subscription patchSub_, dnsSub_;
};

}  // namespace talvane::views
