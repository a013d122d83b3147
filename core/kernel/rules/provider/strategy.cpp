/*
 * Fills the domain, ipcidr and classical stores from qtb, text or YAML content and answers matches
 * from them. ParseContent resets the store first; text and YAML then go entry by entry through
 * Insert and end with FinishInsert, while qtb content passes the header checks in RulesQtbParse
 * and reaches FromQtb, which installs a finished set. A bad entry costs only itself, whereas a bad
 * qtb stream fails the load. The stores take no locks, so filling must be over before other
 * threads match on them.
 */
#include "core/kernel/rules/provider/strategy.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/value.hpp"
#include "core/kernel/common/structure/yaml.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::rules::provider {

namespace {

const Error& ErrInvalidFormat() {
  static const Error e = Error::New("invalid format");
  return e;
}
const Error& ErrNoPayload() {
  static const Error e = Error::New("file must have a `payload` field");
  return e;
}

// --- domain -------------------------------------------------------------------

}  // namespace

void DomainStrategy::Reset() {
  count_ = 0;
  domainTrie_ = std::make_unique<trie::DomainTrie<trie::Empty>>();
  // With the old set gone, Match returns false until FinishInsert or FromQtb supplies a new one.
  domainSet_.reset();
}

void DomainStrategy::Insert(std::string_view entry) {
  // FinishInsert and FromQtb drop the trie. An Insert after either starts an empty one, and the
  // next FinishInsert replaces the set with the new entries alone, so refilling begins with Reset.
  if (!domainTrie_) domainTrie_ = std::make_unique<trie::DomainTrie<trie::Empty>>();
  if (entry.find('/') != std::string_view::npos || domainTrie_->Insert(entry, trie::Empty{})) {
    log::Warnln("invalid domain:[%s]", entry);
    return;
  }
  ++count_;
}

void DomainStrategy::FinishInsert() {
  // Without a trie there is nothing to convert, and a set taken by FromQtb stays in place.
  if (domainTrie_) {
    domainSet_ = domainTrie_->NewDomainSet();
    domainTrie_.reset();
  }
}

bool DomainStrategy::Match(Metadata& metadata, const RuleMatchHelper&) const {
  if (!domainSet_) return false;
  return domainSet_->Has(metadata.RuleHost());
}

Error DomainStrategy::FromQtb(Reader& r, std::int64_t count) {
  // Read into a local first: if the body fails, the members keep their values.
  auto [set, err] = ReadDomainSetBin(r);
  if (err) return err;
  domainSet_ = std::move(set);
  domainTrie_.reset();
  // Taken from the file header, not counted from the set.
  count_ = count;
  return {};
}

// --- ipcidr -------------------------------------------------------------------

void IpcidrStrategy::Reset() {
  count_ = 0;
  // A new object rather than a cleared one: whoever got the old set from ToIpCidr keeps it
  // unchanged.
  cidrSet_ = std::make_shared<cidr::IpCidrSet>();
}

void IpcidrStrategy::Insert(std::string_view entry) {
  if (!cidrSet_) cidrSet_ = std::make_shared<cidr::IpCidrSet>();
  if (cidrSet_->AddIpCidrForString(entry)) {
    log::Warnln("invalid Ipcidr:[%s]", entry);
    return;
  }
  ++count_;
}

void IpcidrStrategy::FinishInsert() {
  if (cidrSet_) (void)cidrSet_->Merge();  // merging cannot fail
}

bool IpcidrStrategy::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
  // Has to run before DstIP is read, so that an address it fills in is the one tested. RuleSet
  // clears ResolveIP for "src" and "no-resolve", and the address is then tested as it stands.
  if (helper.ResolveIP) helper.ResolveIP();
  if (!cidrSet_) return false;
  return cidrSet_->IsContain(metadata.DstIP);
}

Error IpcidrStrategy::FromQtb(Reader& r, std::int64_t count) {
  auto [set, err] = ReadIpCidrSet(r);
  if (err) return err;
  // The set goes in as read; Merge belongs to FinishInsert, which ParseContent does not call for
  // qtb content.
  cidrSet_ = std::move(set);
  count_ = count;
  return {};
}

// --- classical ----------------------------------------------------------------

void ClassicalStrategy::Reset() {
  rules_.clear();
  count_ = 0;
}

void ClassicalStrategy::Insert(std::string_view entry) {
  const common::RuleParts p = common::ParseRulePayload(entry, false);
  Error err;
  // Refused before the parser is asked, so these types fail the same way whatever parse_ supports.
  if (p.Type == "MATCH" || p.Type == "RULE-SET" || p.Type == "SUB-RULE") {
    err = Errorf("unsupported rule type on classical rule-set: %s", p.Type);
  } else if (!parse_) {
    err = Error::New("no rule parser");
  } else {
    // The adapter is left empty because Match below uses only the Matched flag of each rule.
    auto [rule, perr] = parse_(p.Type, p.Payload, "", p.Params, nullptr);
    if (!perr) {
      rules_.push_back(std::move(rule));
      ++count_;
      return;
    }
    err = perr;
  }
  log::Warnln("parse classical rule [%s] error: %s", entry, err.Text());
}

bool ClassicalStrategy::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
  // A linear scan in insertion order, so a miss costs a test of every stored rule.
  for (const constant::RulePtr& rule : rules_)
    if (rule->Match(metadata, helper).Matched) return true;
  return false;
}

// --- construction and content -------------------------------------------------

RuleStrategyPtr NewStrategy(RuleBehavior behavior, const common::ParseRuleFunc& parse) {
  switch (behavior) {
    case RuleBehavior::Domain:
      return std::make_shared<DomainStrategy>();
    case RuleBehavior::IPCIDR:
      return std::make_shared<IpcidrStrategy>();
    case RuleBehavior::Classical:
      return std::make_shared<ClassicalStrategy>(parse);
    default:
      return nullptr;
  }
}

void LoadInline(RuleStrategy& strategy, const std::vector<std::string>& payload) {
  strategy.Reset();
  for (const std::string& entry : payload)
    if (!entry.empty()) strategy.Insert(entry);
  strategy.FinishInsert();
}

std::shared_ptr<const cidr::IpCidrSet> ToIpCidr(const std::shared_ptr<void>& strategy) {
  if (!strategy) return nullptr;
  // The void pointer must have been made from a RuleStrategy pointer, since the static_cast
  // restores exactly that type. Only then can the dynamic_cast tell an ipcidr store from the
  // others.
  auto* s = dynamic_cast<IpcidrStrategy*>(static_cast<RuleStrategy*>(strategy.get()));
  return s ? s->ToIpCidr() : nullptr;
}

namespace {

Error RulesQtbParse(std::string_view content, RuleStrategy& strategy) {
  // A cast across to the sibling base. ClassicalStrategy does not derive from QtbLoadable, so it
  // ends here before anything is decompressed.
  auto* loadable = dynamic_cast<QtbLoadable*>(&strategy);
  if (!loadable) return ErrInvalidFormat();
  auto [reader, err] = ZstdReader::New(content);
  if (err) return err;
  std::uint8_t magic[4];
  if (Error e = ReadFull(*reader, magic)) return e;
  if (!std::equal(std::begin(magic), std::end(magic), std::begin(kQtbMagic)))
    return Error::New("invalid QtbMagic bytes");
  std::uint8_t behavior = 0;
  if (Error e = ReadFull(*reader, std::span<std::uint8_t>(&behavior, 1))) return e;
  const RuleBehavior want = strategy.Behavior();
  const std::uint8_t wantByte =
      want == RuleBehavior::Domain || want == RuleBehavior::IPCIDR || want == RuleBehavior::Classical
          ? static_cast<std::uint8_t>(want.v)
          : 255;
  // Domain and ipcidr bodies are laid out differently, so a file of one kind must not reach the
  // other's reader.
  if (behavior != wantByte) return Error::New("invalid behavior");
  std::uint8_t raw[16];
  if (Error e = ReadFull(*reader, raw)) return e;
  auto be64 = [](const std::uint8_t* b) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
    return static_cast<std::int64_t>(v);
  };
  // Bytes 0 to 7 hold the count, which is only passed on to become Count(); bytes 8 to 15 hold the
  // length of the extra block.
  const std::int64_t count = be64(raw);
  std::int64_t extra = be64(raw + 8);
  if (extra < 0) return Error::New("length is invalid");
  // The extra block is skipped in small steps, never held.
  std::uint8_t skip[4096];
  while (extra > 0) {
    // An extra block of 10000 bytes goes in steps of 4096, 4096 and 1808.
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(extra, sizeof skip));
    if (Error e = ReadFull(*reader, std::span<std::uint8_t>(skip, n))) {
      // ReadFull reports a plain EOF when the stream stops exactly between two steps, but that is
      // still inside the promised block.
      return e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e;
    }
    extra -= static_cast<std::int64_t>(n);
  }
  return loadable->FromQtb(*reader, count);
}

std::string_view Trim(std::string_view s) { return common::TrimSpace(s); }

// The entries of a "payload" or "rules" list as texts; false when the value
// is not a list of scalars.
bool ListTexts(const structure::Value* v, std::vector<std::string>& out) {
  out.clear();
  // A missing or null field is an empty list, not an error, so a document with only one of the two
  // fields decodes.
  if (!v || v->IsNull()) return true;
  // A lone scalar counts as a list of one.
  if (v->IsScalar()) {
    out.push_back(v->ScalarText());
    return true;
  }
  if (!v->IsSeq()) return false;
  for (const structure::Value& item : v->AsSeq()) {
    // out may already hold earlier items here, so it is meaningful only when the result is true.
    if (!item.IsScalar()) return false;
    out.push_back(item.ScalarText());
  }
  return true;
}

// Decodes text as a RulePayload document.
bool DecodeRulePayload(const std::string& text, std::vector<std::string>& payload, std::vector<std::string>& rules) {
  auto [doc, err] = structure::ParseYAML(text);
  if (err) return false;
  // Text with nothing but blanks or comments decodes to null and counts as two empty lists.
  if (doc.IsNull()) {
    payload.clear();
    rules.clear();
    return true;
  }
  if (!doc.IsMap()) return false;
  // If payload fails, rules is not touched and may hold values from an earlier call; use both only
  // on true.
  return ListTexts(doc.Find("payload"), payload) && ListTexts(doc.Find("rules"), rules);
}

// Bytes of an entry that mean nothing special to YAML anywhere in a scalar.
bool PlainByte(char c) {
  // Colon, comma, "#" and space are left out, so 2001:db8::/32 or DOMAIN,a.com goes to the
  // decoder.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '+' || c == '/' || c == '*';
}

// The entry of a list item line such as "  - 'a.com'" under a bare head,
// read without the YAML decoder. False when the line has any other shape;
// the decoder then reads it. A plain scalar may not start with "*" (an
// alias in YAML) or "-".
bool FastEntry(std::string_view line, std::string& entry) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // For "  - 'a.com'" the dash is found at 2, the item starts at 4, and removing the quotes leaves
  // a.com.
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i + 2 > line.size() || line[i] != '-' || line[i + 1] != ' ') return false;
  i += 2;
  while (i < line.size() && line[i] == ' ') ++i;
  std::size_t end = line.size();
  while (end > i && line[end - 1] == ' ') --end;
  std::string_view item = line.substr(i, end - i);
  // The size test keeps a single quote character from serving as both ends. Inside quotes a
  // leading "*" is plain text, so '*.a.com' is accepted here.
  if (item.size() >= 2 && (item.front() == '\'' || item.front() == '"') && item.back() == item.front()) {
    item = item.substr(1, item.size() - 2);
  } else if (item.empty() || item.front() == '*' || item.front() == '-') {
    return false;
  }
  // Unquoted, these words mean null in YAML, so the decoder decides; quoted ones take the same
  // slower path.
  if (item.empty() || item == "null" || item == "Null" || item == "NULL") return false;
  for (char c : item)
    if (!PlainByte(c)) return false;
  entry.assign(item);
  return true;
}

bool BareHead(std::string_view head) {
  // Only the bare key qualifies, since FastEntry sees nothing of the head. A head with a trailing
  // comment still works, but through the decoder.
  return head == "payload:\n" || head == "payload:\r\n" || head == "rules:\n" || head == "rules:\r\n";
}

// The yaml form is read a line at a time against the list head, so a list of
// hundreds of thousands of entries is never decoded as a whole.
Error ParseYamlLines(std::string_view content, RuleStrategy& strategy) {
  std::string head;
  bool haveHead = false;
  bool bareHead = false;  // "payload:" or "rules:" alone: simple items need no decoder
  std::vector<std::string> payload, rules;
  std::size_t from = 0;
  while (from < content.size()) {
    const std::size_t nl = content.find('\n', from);
    const bool last = nl == std::string_view::npos;
    const std::string_view line = last ? content.substr(from) : content.substr(from, nl + 1 - from);
    from = last ? content.size() : nl + 1;
    // An unterminated last line can have no items below it, so it cannot serve as the head.
    if (last && !haveHead) return ErrNoPayload();
    const std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (!haveHead) {
      // A line is the head if an item placed under it lands in one of the lists. "payload:" gives
      // a list with one empty text and passes; "port: 1" does not and is skipped.
      std::string probe(line);
      probe += "  - ''";
      if (DecodeRulePayload(probe, payload, rules) && (!payload.empty() || !rules.empty())) {
        head = std::string(line);
        haveHead = true;
        bareHead = BareHead(head);
      }
      continue;
    }
    std::string entry;
    if (bareHead && FastEntry(line, entry)) {
      strategy.Insert(entry);
      continue;
    }
    // Each item is decoded as a tiny document of its own: "payload:" plus "  - DOMAIN,a.com"
    // yields DOMAIN,a.com.
    std::string doc = head;
    doc.append(line);
    // A line that does not decode is passed over without a warning, and loading goes on.
    if (!DecodeRulePayload(doc, payload, rules)) continue;
    entry.clear();
    if (!rules.empty()) entry = rules.front();
    // Assigned second so that payload wins when both lists have an entry.
    if (!payload.empty()) entry = payload.front();
    if (entry.empty()) continue;
    strategy.Insert(entry);
  }
  return {};
}

void ParseTextLines(std::string_view content, RuleStrategy& strategy) {
  std::size_t from = 0;
  while (from < content.size()) {
    std::size_t nl = content.find('\n', from);
    // A last line without a newline runs to the end; from then becomes size + 1, which stops the
    // loop.
    if (nl == std::string_view::npos) nl = content.size();
    const std::string_view line = Trim(content.substr(from, nl - from));
    from = nl + 1;
    // Comment marks count only at the start of a line; text after an entry is passed to Insert
    // with it.
    if (line.empty() || line.starts_with("#") || line.starts_with("//")) continue;
    strategy.Insert(line);
  }
}

}  // namespace

Error ParseContent(std::string_view content, RuleFormat format, RuleStrategy& strategy) {
  strategy.Reset();
  switch (format) {
    case RuleFormat::QtbRule:
      // Returns directly because FromQtb leaves a finished set. If it fails, the store stays empty
      // from the Reset above.
      return RulesQtbParse(content, strategy);
    case RuleFormat::TextRule:
      ParseTextLines(content, strategy);
      break;
    case RuleFormat::YamlRule:
      if (Error e = ParseYamlLines(content, strategy)) return e;
      break;
    default:
      return ErrInvalidFormat();
  }
  // Needed after the last Insert: a domain store has no set to match against before this.
  strategy.FinishInsert();
  return {};
}

}  // namespace ostrel::rules::provider
