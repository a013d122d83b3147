// Panel calls of the account forms and the traffic history in both
// dialects: the registration options, the image captcha, the e-mail code,
// registration, password reset and change, and the traffic records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"
#include "client/models/traffic_log.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/result.hpp"

namespace talvane::panel {

// The registration options as one map for both dialects ("is_email_verify",
// "is_invite_force", the captcha and security-check switches, the site key
// and "email_whitelist_suffix" with every entry beginning with "@").
QCoro::Task<Result<Json>> FetchEmailWhitelistConfig(ApiService& api, ConfigService& config);
// Every suffix as text, empty ones dropped, each beginning with "@".
Json NormalizeWhitelistSuffixes(const Json& suffixes);

struct Captcha {
  std::string id;
  std::optional<std::string> imageBytes;
};
QCoro::Task<Result<Captcha>> FetchPpanelCaptchaGenerate(ApiService& api);

QCoro::Task<Result<Done>> SendEmailVerify(ApiService& api, std::string email, bool forPasswordReset = false);

struct RegisterRequest {
  std::string email, password, inviteCode;
  std::optional<std::string> emailCode, captchaId, captchaAnswer, turnstileToken;
};
// Creates the account; does not sign in.
QCoro::Task<Result<Done>> Register(ApiService& api, RegisterRequest request);
QCoro::Task<Result<Done>> ResetPassword(ApiService& api, std::string email, std::string emailCode,
                                        std::string password);
QCoro::Task<Result<bool>> ChangePassword(ApiService& api, std::string oldPassword, std::string newPassword);

// The first dialect's records in its order; the second's of the last 30
// days, newest first.
QCoro::Task<Result<std::vector<TrafficLog>>> FetchTrafficLogs(ApiService& api);

}  // namespace talvane::panel
