// Invites and commission in both panel dialects: the user's invite codes
// with the invite statistics, creating a code, the commission records, and
// the money actions (withdrawal application, commission transfer to the
// balance, gift-card redemption in the plain and the Xboard form). Second-
// dialect answers are rebuilt into the first dialect's shape before reading.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/result.hpp"

namespace talvane::panel {

struct InviteCode {
  int64_t id = 0, userId = 0;
  std::string code;
  int64_t status = 0, pv = 0, createdAt = 0, updatedAt = 0;
  bool operator==(const InviteCode&) const = default;
  // None when a field holds a value of another type.
  static std::optional<InviteCode> FromJson(const Json& m);
  Json ToJson() const;  // the keys in reading order
  // "InviteCode(field: value, ...)"
  std::string DebugText() const;
};

// stat: invited users, total commission, pending commission, rate percent.
struct InviteCodeResponse {
  std::vector<InviteCode> codes;
  std::vector<int64_t> stat;
  bool operator==(const InviteCodeResponse&) const = default;
  static std::optional<InviteCodeResponse> FromJson(const Json& m);
  Json ToJson() const;  // the keys in reading order
  // "InviteCodeResponse(field: value, ...)"
  std::string DebugText() const;
};

struct CommissionRecord {
  int64_t id = 0;
  std::string tradeNo;
  int64_t orderAmount = 0, getAmount = 0, createdAt = 0;
  bool operator==(const CommissionRecord&) const = default;
  static std::optional<CommissionRecord> FromJson(const Json& m);
  Json ToJson() const;  // the keys in reading order
  // "CommissionRecord(field: value, ...)"
  std::string DebugText() const;
};

struct CommissionRecordsResponse {
  std::vector<CommissionRecord> data;
  int64_t total = 0;
  bool operator==(const CommissionRecordsResponse&) const = default;
  static std::optional<CommissionRecordsResponse> FromJson(const Json& m);
  Json ToJson() const;  // the keys in reading order
  // "CommissionRecordsResponse(field: value, ...)"
  std::string DebugText() const;
};

namespace adapters {
// counts and site may be null.
Json InviteCodeResponseToLegacyJson(const Json& counts, const Json& site, const Json& user);
int64_t ResolveReferralPercentage(const Json& site, const Json& user);
// The site configuration's "invite" object, or null.
Json InviteConfigFromSiteData(const Json& site);
Json CommissionLogsEnvelopeToLegacyJson(const Json& body);
Json CommissionLogToLegacyJson(const Json& row, int64_t position);
}  // namespace adapters

// The first dialect's reading of "data" as a yes or no.
bool DataAsBool(const Json& data);

QCoro::Task<Result<InviteCodeResponse>> FetchInviteCodes(ApiService& api);
QCoro::Task<Result<Done>> CreateInviteCode(ApiService& api);
QCoro::Task<Result<CommissionRecordsResponse>> FetchCommissionDetails(ApiService& api);
// True when the panel accepted the application (the whole commission).
QCoro::Task<Result<bool>> SubmitWithdraw(ApiService& api, std::string account, std::string method);
// amount in cents; true when the transfer was booked.
QCoro::Task<Result<bool>> TransferCommission(ApiService& api, int64_t amount);
// True on success; a refusal fails with the panel's text.
QCoro::Task<Result<bool>> RedeemGiftCard(ApiService& api, std::string code);
QCoro::Task<Result<bool>> RedeemXboardGiftCard(ApiService& api, std::string code);

}  // namespace talvane::panel
