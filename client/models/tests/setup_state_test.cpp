/*
 * Checks when NeedSetup asks for the configuration to be applied again, by comparing the state
 * last applied with the next one. A table of cases starts from one base state and changes a single
 * aspect, so a failing row names the field that was wrongly compared or wrongly ignored. Which
 * fields count depends on the overwrite type of the next state, and the DNS settings count only
 * while they are overridden.
 */
#include <gtest/gtest.h>

#include "client/models/setup_state.hpp"

namespace talvane {
namespace {

// The second argument is the same for all rules made here, so two of them differ only through
// their text.
Rule R(const char* text) { return Rule::Parse(text, 1); }
ProxyGroup NamedGroup(const char* name) {
  ProxyGroup g;
  g.name = name;
  return g;
}
Script S(int64_t id) {
  Script s;
  s.id = id;
  return s;
}
// Fixes the profile and its update date, so two states made here differ at most in the overwrite
// type.
SetupState St(OverwriteType t) {
  SetupState s;
  s.profileId = 1;
  s.profileLastUpdateDate = 1000;
  s.overwriteType = t;
  return s;
}
// Takes the state by value: the change is made to a copy, which is returned, so calls can be
// nested inside the table.
template <class F>
SetupState With(SetupState s, F f) {
  f(s);
  return s;
}

TEST(NeedSetup, ComparesWhatTheOverwriteTypeUses) {
  using O = OverwriteType;
  Dns otherDns;
  // Flipping the default makes this DNS differ from a fresh one whichever value the default has.
  otherDns.enable = !otherDns.enable;
  struct Case {
    const char* name;
    // Empty when nothing was applied before; the answer is then false, even for a state with
    // another profile.
    std::optional<SetupState> last;
    // Its overwrite type selects what is compared. Going from standard to custom with no rules or
    // groups on either side needs nothing, while going to script with script 1 does, because the
    // last state had no script.
    SetupState next;
    bool need;
  } cases[] = {
      {"nothing applied yet", std::nullopt, With(St(O::kStandard), [](auto& s) { s.profileId = 2; }), false},
      {"same state", St(O::kStandard), St(O::kStandard), false},
      {"other profile", St(O::kStandard), With(St(O::kStandard), [](auto& s) { s.profileId = 2; }), true},
      {"profile updated", St(O::kStandard), With(St(O::kStandard), [](auto& s) { s.profileLastUpdateDate = 2; }),
       true},
      {"standard: added rules", St(O::kStandard),
       With(St(O::kStandard), [](auto& s) { s.addedRules = {R("DOMAIN,a,DIRECT")}; }), true},
      {"standard: custom rules ignored", St(O::kStandard),
       With(St(O::kStandard), [](auto& s) { s.rules = {R("DOMAIN,a,DIRECT")}; }), false},
      {"custom: rules", St(O::kCustom), With(St(O::kCustom), [](auto& s) { s.rules = {R("DOMAIN,a,DIRECT")}; }),
       true},
      {"custom: groups reordered",
       With(St(O::kCustom), [](auto& s) { s.proxyGroups = {NamedGroup("a"), NamedGroup("b")}; }),
       With(St(O::kCustom), [](auto& s) { s.proxyGroups = {NamedGroup("b"), NamedGroup("a")}; }), true},
      {"custom: added rules ignored", St(O::kCustom),
       With(St(O::kCustom), [](auto& s) { s.addedRules = {R("DOMAIN,a,DIRECT")}; }), false},
      {"script: script changed", With(St(O::kScript), [](auto& s) { s.script = S(1); }),
       With(St(O::kScript), [](auto& s) { s.script = S(2); }), true},
      {"script: same script", With(St(O::kScript), [](auto& s) { s.script = S(1); }),
       With(St(O::kScript), [](auto& s) { s.script = S(1); }), false},
      {"standard to custom alone", St(O::kStandard), St(O::kCustom), false},
      {"standard to script naming a script", St(O::kStandard),
       With(St(O::kScript), [](auto& s) { s.script = S(1); }), true},
      {"type change with other added rules", St(O::kCustom),
       With(St(O::kStandard), [](auto& s) { s.addedRules = {R("MATCH,DIRECT")}; }), true},
      {"DNS override switched on", St(O::kStandard), With(St(O::kStandard), [](auto& s) { s.overrideDns = true; }),
       true},
      {"DNS differs while overridden", With(St(O::kStandard), [](auto& s) { s.overrideDns = true; }),
       With(St(O::kStandard),
            [&](auto& s) {
              // The override is on in both states of this row, which leaves the DNS content as the
              // only difference.
              s.overrideDns = true;
              s.dns = otherDns;
            }),
       true},
      {"DNS differs, not overridden", St(O::kStandard), With(St(O::kStandard), [&](auto& s) { s.dns = otherDns; }),
       false},
  };
  // NeedSetup takes the next state first, the reverse of the field order in Case.
  for (const auto& c : cases) EXPECT_EQ(NeedSetup(c.next, c.last), c.need) << c.name;
}

}  // namespace
}  // namespace talvane
