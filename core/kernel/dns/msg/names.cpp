// Mnemonics of types, classes, rcodes and opcodes, and the error values.
#include <algorithm>
#include <array>
#include <utility>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/dns/msg/msg.hpp"

namespace ostrel::dnsmsg {

namespace {

using Entry = std::pair<std::uint16_t, const char*>;

// The IANA resource record type registry, sorted by value.
constexpr std::array kTypes = {
    Entry{1, "A"},          Entry{2, "NS"},          Entry{3, "MD"},         Entry{4, "MF"},
    Entry{5, "CNAME"},      Entry{6, "SOA"},         Entry{7, "MB"},         Entry{8, "MG"},
    Entry{9, "MR"},         Entry{10, "NULL"},       Entry{11, "WKS"},       Entry{12, "PTR"},
    Entry{13, "HINFO"},     Entry{14, "MINFO"},      Entry{15, "MX"},        Entry{16, "TXT"},
    Entry{17, "RP"},        Entry{18, "AFSDB"},      Entry{19, "X25"},       Entry{20, "ISDN"},
    Entry{21, "RT"},        Entry{22, "NSAP"},       Entry{23, "NSAP-PTR"},  Entry{24, "SIG"},
    Entry{25, "KEY"},       Entry{26, "PX"},         Entry{27, "GPOS"},      Entry{28, "AAAA"},
    Entry{29, "LOC"},       Entry{30, "NXT"},        Entry{31, "EID"},       Entry{32, "NIMLOC"},
    Entry{33, "SRV"},       Entry{34, "ATMA"},       Entry{35, "NAPTR"},     Entry{36, "KX"},
    Entry{37, "CERT"},      Entry{38, "A6"},         Entry{39, "DNAME"},     Entry{40, "SINK"},
    Entry{41, "OPT"},       Entry{42, "APL"},        Entry{43, "DS"},        Entry{44, "SSHFP"},
    Entry{45, "IPSECKEY"},  Entry{46, "RRSIG"},      Entry{47, "NSEC"},      Entry{48, "DNSKEY"},
    Entry{49, "DHCID"},     Entry{50, "NSEC3"},      Entry{51, "NSEC3PARAM"}, Entry{52, "TLSA"},
    Entry{53, "SMIMEA"},    Entry{55, "HIP"},        Entry{56, "NINFO"},     Entry{57, "RKEY"},
    Entry{58, "TALINK"},    Entry{59, "CDS"},        Entry{60, "CDNSKEY"},   Entry{61, "OPENPGPKEY"},
    Entry{62, "CSYNC"},     Entry{63, "ZONEMD"},     Entry{64, "SVCB"},      Entry{65, "HTTPS"},
    Entry{99, "SPF"},       Entry{100, "UINFO"},     Entry{101, "UID"},      Entry{102, "GID"},
    Entry{103, "UNSPEC"},   Entry{104, "NID"},       Entry{105, "L32"},      Entry{106, "L64"},
    Entry{107, "LP"},       Entry{108, "EUI48"},     Entry{109, "EUI64"},    Entry{249, "TKEY"},
    Entry{250, "TSIG"},     Entry{251, "IXFR"},      Entry{252, "AXFR"},     Entry{253, "MAILB"},
    Entry{254, "MAILA"},    Entry{255, "ANY"},       Entry{256, "URI"},      Entry{257, "CAA"},
    Entry{258, "AVC"},      Entry{259, "DOA"},       Entry{260, "AMTRELAY"}, Entry{32768, "TA"},
    Entry{32769, "DLV"},
};

// Must stay sorted by value, as must the two tables below, because Lookup searches by halving. An
// entry out of order compiles but can make itself or its neighbours impossible to find.
constexpr std::array kClasses = {
    Entry{1, "IN"}, Entry{2, "CS"}, Entry{3, "CH"}, Entry{4, "HS"}, Entry{254, "NONE"}, Entry{255, "ANY"},
};

// Values above 15 do not fit the four rcode bits of the header; the packer puts their upper bits
// in the TTL of the OPT record. The values 12 to 15 have no entry here and print as numbers, such
// as "RCODE12".
constexpr std::array kRcodes = {
    Entry{0, "NOERROR"},   Entry{1, "FORMERR"},  Entry{2, "SERVFAIL"},  Entry{3, "NXDOMAIN"},
    Entry{4, "NOTIMP"},    Entry{5, "REFUSED"},  Entry{6, "YXDOMAIN"},  Entry{7, "YXRRSET"},
    Entry{8, "NXRRSET"},   Entry{9, "NOTAUTH"},  Entry{10, "NOTZONE"},  Entry{11, "DSOTYPENI"},
    Entry{16, "BADVERS"},  Entry{17, "BADKEY"},  Entry{18, "BADTIME"},  Entry{19, "BADMODE"},
    Entry{20, "BADNAME"},  Entry{21, "BADALG"},  Entry{22, "BADTRUNC"}, Entry{23, "BADCOOKIE"},
};

// Value 3 has no entry, so it prints as "OPCODE3".
constexpr std::array kOpcodes = {
    Entry{0, "QUERY"}, Entry{1, "IQUERY"}, Entry{2, "STATUS"}, Entry{4, "NOTIFY"}, Entry{5, "UPDATE"},
    Entry{6, "DSO"},
};

// Returns null when the value has no entry, which the callers turn into a numeric name or into
// false. The size is a template parameter so that one function serves all four tables.
template <std::size_t N>
const char* Lookup(const std::array<Entry, N>& table, std::uint16_t v) {
  // Finds the first entry whose value is not below v; the comparison takes an entry on the left
  // and a bare number on the right, so no dummy entry has to be built.
  auto it = std::lower_bound(table.begin(), table.end(), v,
                             [](const Entry& e, std::uint16_t x) { return e.first < x; });
  // The equality test is needed because the search stops at the next larger value in a gap: 54
  // lands on the entry for 55 and must give null, not "HIP". A value above the last entry gives
  // end(), which must be tested before it is dereferenced.
  return it != table.end() && it->first == v ? it->second : nullptr;
}

Error Sentinel(const char* text) { return Error::New(text); }

}  // namespace

// Does not fail for any value: 28 gives "AAAA", while 54 gives "TYPE54".
std::string TypeToString(std::uint16_t type) {
  if (const char* s = Lookup(kTypes, type)) return s;
  return "TYPE" + std::to_string(type);
}

// Tells whether a mnemonic exists, not whether the record data is decoded into fields. CAA (257)
// is known here, yet the decoder keeps its data as raw bytes.
bool IsKnownType(std::uint16_t type) { return Lookup(kTypes, type) != nullptr; }

// Uses a table of its own because types and classes overlap in number: 1 is "IN" here and "A" as a
// type.
std::string ClassToString(std::uint16_t cls) {
  if (const char* s = Lookup(kClasses, cls)) return s;
  return "CLASS" + std::to_string(cls);
}

std::string RcodeToString(std::uint16_t rcode) {
  if (const char* s = Lookup(kRcodes, rcode)) return s;
  return "RCODE" + std::to_string(rcode);
}

// The 8-bit opcode widens to 16 bits for the lookup and to int in std::to_string, so the fallback
// prints digits and not a character.
std::string OpcodeToString(std::uint8_t opcode) {
  if (const char* s = Lookup(kOpcodes, opcode)) return s;
  return "OPCODE" + std::to_string(opcode);
}

// Puts the class before the type, as in "example.com. IN A", although the wire carries the type
// first. The name is used as stored, with no dot or escape added.
std::string Question::String() const {
  return name + " " + ClassToString(qclass) + " " + TypeToString(qtype);
}

// Defines a function that builds its error on the first call and then returns a reference to that
// same object. A local static avoids depending on the initialisation order of other source files,
// and its construction is thread-safe.
#define OSTREL_DNSMSG_ERROR(fn, text) \
  const Error& fn() {                 \
    static const Error e = Sentinel(text); \
    return e;                         \
  }

// Packing and unpacking share the limits on names, labels and message size. The packer and
// unpacker wrap many of these values with a section and record index through Errorf, so the texts
// here stay general.
OSTREL_DNSMSG_ERROR(ErrTruncatedMessage, "dns: message truncated")
OSTREL_DNSMSG_ERROR(ErrMessageTooLarge, "dns: message larger than 65535 bytes")
OSTREL_DNSMSG_ERROR(ErrCountsTooLarge, "dns: section counts exceed the message")
OSTREL_DNSMSG_ERROR(ErrPointerLoop, "dns: compression pointer loop")
OSTREL_DNSMSG_ERROR(ErrBadPointer, "dns: compression pointer out of range")
OSTREL_DNSMSG_ERROR(ErrLabelTooLong, "dns: label longer than 63 bytes")
OSTREL_DNSMSG_ERROR(ErrNameTooLong, "dns: name longer than 255 bytes")
OSTREL_DNSMSG_ERROR(ErrRdataLength, "dns: rdata length mismatch")
OSTREL_DNSMSG_ERROR(ErrDuplicateOpt, "dns: more than one OPT record")
OSTREL_DNSMSG_ERROR(ErrNotFqdn, "dns: name not fully qualified")
OSTREL_DNSMSG_ERROR(ErrEmptyLabel, "dns: empty label in name")
OSTREL_DNSMSG_ERROR(ErrBadEscape, "dns: bad escape in name")
OSTREL_DNSMSG_ERROR(ErrStringTooLong, "dns: character string longer than 255 bytes")
OSTREL_DNSMSG_ERROR(ErrRdataType, "dns: record data does not match its type")
OSTREL_DNSMSG_ERROR(ErrRdataTooLong, "dns: rdata longer than 65535 bytes")
OSTREL_DNSMSG_ERROR(ErrExtendedRcode, "dns: rcode above 15 without OPT record, or above 4095")
OSTREL_DNSMSG_ERROR(ErrBadSubnet, "dns: bad client subnet option")
OSTREL_DNSMSG_ERROR(ErrIdMismatch, "id mismatch")

#undef OSTREL_DNSMSG_ERROR

}  // namespace ostrel::dnsmsg
