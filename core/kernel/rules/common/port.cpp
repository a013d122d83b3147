/*
 * Tests a port or the DSCP value of a connection against a list of number ranges. Both factories
 * read the list through ReadRanges, which parses in 64 bits, checks the limit and only then
 * narrows to the field's type. They report its two kinds of failure in their own words, and Match
 * then checks a single number.
 */
#include "core/kernel/rules/common/port.hpp"

#include <vector>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::rules::common {

namespace {

// Reads the list at full width so that values too large for the field are
// refused instead of wrapping around; `bad` names the first such range.
template <class T>
errors::Result<utils::IntRanges<T>> ReadRanges(std::string_view text, std::uint64_t max, std::string& bad) {
  auto [wide, err] = utils::NewUnsignedRanges<std::uint64_t>(text);
  if (err) return {utils::IntRanges<T>(), err};
  std::vector<utils::Range<T>> out;
  for (const auto& r : wide.Ranges()) {
    if (r.End() > max) {
      // Too large a value is reported through `bad` with no error set, so callers must look at
      // both before using the ranges. For ports, 65536 ends up here, where a plain cast to 16 bits
      // would have made it 0.
      bad = r.String();
      return {utils::IntRanges<T>(), Error()};
    }
    out.push_back(utils::NewRange(static_cast<T>(r.Start()), static_cast<T>(r.End())));
  }
  return {utils::IntRanges<T>(std::move(out)), Error()};
}

}  // namespace

errors::Result<std::shared_ptr<Port>> NewPort(std::string_view text, std::string adapter, constant::RuleType kind) {
  std::string bad;
  auto [ranges, err] = ReadRanges<std::uint16_t>(text, 0xFFFF, bad);
  // Turned into an ordinary error so that both failures share the payload error prefix below.
  if (!err && !bad.empty()) err = Errorf("invalid range: %s", bad);
  if (err) return {nullptr, Errorf("%w, %s", ErrPayload(), err.Text())};
  // A text that yields no range is refused for ports; NewDSCP has no such test.
  if (ranges.Len() == 0) return {nullptr, ErrPayload()};
  auto rule = std::make_shared<Port>();
  rule->adapter_ = std::move(adapter);
  rule->port_ = std::string(text);
  rule->ruleType_ = kind;
  rule->portRanges_ = std::move(ranges);
  return {std::move(rule), Error()};
}

RuleMatch Port::Match(Metadata& metadata, const RuleMatchHelper&) {
  // The destination port serves every kind other than SrcPort and InPort.
  std::uint16_t port = metadata.DstPort;
  if (ruleType_ == constant::RuleType::SrcPort) port = metadata.SrcPort;
  if (ruleType_ == constant::RuleType::InPort) port = metadata.InPort;
  return Result(portRanges_.Check(port), adapter_);
}

errors::Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view text, std::string adapter) {
  std::string bad;
  // DSCP is a six-bit field, so the limit is 63 although the type could hold 255.
  auto [ranges, err] = ReadRanges<std::uint8_t>(text, 63, bad);
  if (err) return {nullptr, Errorf("parse DSCP rule fail: %w", err)};
  if (!bad.empty()) return {nullptr, Error::New("DSCP couldn't be negative or exceed 63")};
  auto rule = std::make_shared<DSCP>();
  rule->ranges_ = std::move(ranges);
  rule->payload_ = std::string(text);
  rule->adapter_ = std::move(adapter);
  return {std::move(rule), Error()};
}

RuleMatch DSCP::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Result(ranges_.Check(metadata.DSCP), adapter_);
}

}  // namespace ostrel::rules::common
