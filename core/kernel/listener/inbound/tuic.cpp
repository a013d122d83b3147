/*
 * Runs the named TUIC listener over one tuic::Listener. Listen copies the options into a server
 * record, opens it and keeps it in l_; Address and Close read l_ and accept that it may be null.
 */
#include "core/kernel/listener/inbound/tuic.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"
#include "core/kernel/listener/tuic/tuic.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(TuicOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Base<tuic::ServerSettings>("ServerSettings", "inbound:,squash");
}

std::string TuicOption::optionToString() const { return structure::AsJSON(*this).dump(); }

Tuic::~Tuic() { Close(); }

std::string Tuic::Address() const { return JoinAddrList(l_); }

Error Tuic::Listen(constant::TunnelPtr tunnel) {
  tuic::TuicServer ts;
  // A copy, so option_ keeps the configured values while the record gets Enable and the address.
  static_cast<tuic::ServerSettings&>(ts) = *option_;
  ts.Enable = true;
  ts.Listen = base_.RawAddress();
  auto [l, err] = tuic::Listener::New(std::move(ts), std::move(tunnel), base_.AdditionList());
  if (err) return err;
  l_ = std::move(l);
  // Logged after l_ is set, since Address reads the bound addresses from it.
  log::Infoln("Tuic[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

void Tuic::Close() {
  if (!l_) return;
  l_->Close();
}

errors::Result<std::shared_ptr<Tuic>> NewTuic(std::shared_ptr<TuicOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<Tuic>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
