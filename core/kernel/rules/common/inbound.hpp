// The inbound kinds IN-NAME, IN-USER and IN-TYPE ("/"-separated lists) and
// NETWORK, and MATCH, the catch-all.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/rules/common/base.hpp"

namespace ostrel::rules::common {

// IN-NAME and IN-USER share their form; they differ in the field they test.
class InName : public Base {
 public:
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InName; }

 private:
  friend errors::Result<std::shared_ptr<InName>> NewInName(std::string_view, std::string);
  std::vector<std::string> names_;
  std::string adapter_;
  std::string payload_;
};

// Fails with "in name couldn't be empty" for an empty item.
errors::Result<std::shared_ptr<InName>> NewInName(std::string_view text, std::string adapter);

class InUser : public Base {
 public:
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InUser; }

 private:
  friend errors::Result<std::shared_ptr<InUser>> NewInUser(std::string_view, std::string);
  std::vector<std::string> users_;
  std::string adapter_;
  std::string payload_;
};

// Fails with "in user couldn't be empty" for an empty item.
errors::Result<std::shared_ptr<InUser>> NewInUser(std::string_view text, std::string adapter);

class InType : public Base {
 public:
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // Upper-cased.
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InType; }

 private:
  friend errors::Result<std::shared_ptr<InType>> NewInType(std::string_view, std::string);
  std::vector<constant::Type> types_;
  std::string adapter_;
  std::string payload_;
};

// Items are upper-cased; "SOCKS" stands for SOCKS4 and SOCKS5. Fails with
// "in type couldn't be empty" or the inbound type reader's "unknown type:
// %s".
errors::Result<std::shared_ptr<InType>> NewInType(std::string_view text, std::string adapter);

class NetworkType : public Base {
 public:
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // "tcp" or "udp".
  std::string Payload() const override { return network_.String(); }
  constant::RuleType RuleType() const override { return constant::RuleType::Network; }

 private:
  friend errors::Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view, std::string);
  constant::NetWork network_;
  std::string adapter_;
};

// "tcp" or "udp" in any case, else "unsupported network type, only TCP/UDP".
errors::Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view text, std::string adapter);

// The record of MATCH (a member cannot share the name Match with its class).
class MatchRule : public Base {
 public:
  explicit MatchRule(std::string adapter) : adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata&, const RuleMatchHelper&) override { return {true, adapter_}; }
  std::string Payload() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::MATCH; }

 private:
  std::string adapter_;
};

}  // namespace ostrel::rules::common
