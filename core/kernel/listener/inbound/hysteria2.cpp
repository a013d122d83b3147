/*
 * Wraps a `hysteria2::Listener` as a named listener. NewHysteria2 checks the base fields and
 * builds an unopened object, Listen turns the record into server settings and opens the sockets,
 * and Close or the destructor shuts them. Probe takes the same path on a throwaway copy.
 */
#include "core/kernel/listener/inbound/hysteria2.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(Hysteria2Option, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Base<hysteria2::ServerSettings>("ServerSettings", "inbound:,squash");
}

std::string Hysteria2Option::optionToString() const { return structure::AsJSON(*this).dump(); }

Hysteria2::~Hysteria2() { Close(); }

std::string Hysteria2::Address() const { return JoinAddrList(l_); }

Error Hysteria2::Probe(constant::TunnelPtr tunnel) const {
  // The record is copied because option_ is shared with Config(); switching the realm off in place
  // would change the live listener's settings too.
  auto option = std::make_shared<Hysteria2Option>(*option_);
  option->RealmOpts.Enable = false;
  return ProbeCopy(Hysteria2(base_.WithoutPorts(), std::move(option)), std::move(tunnel));
}

Error Hysteria2::Listen(constant::TunnelPtr tunnel) {
  const auto& o = *option_;
  hysteria2::Hysteria2Server s;
  // Assigning through the base reference copies just the ServerSettings part of the record; Enable
  // and Listen are overwritten afterwards, so they must follow this line.
  static_cast<hysteria2::ServerSettings&>(s) = o;
  s.Enable = true;
  s.Listen = base_.RawAddress();
  auto [l, err] = hysteria2::Listener::New(std::move(s), std::move(tunnel), base_.AdditionList());
  if (err) return err;
  l_ = std::move(l);
  log::Infoln("Hysteria2[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

void Hysteria2::Close() {
  if (!l_) return;
  l_->Close();
}

errors::Result<std::shared_ptr<Hysteria2>> NewHysteria2(std::shared_ptr<Hysteria2Option> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<Hysteria2>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
