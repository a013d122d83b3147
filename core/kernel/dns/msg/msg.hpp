// DNS messages as values, with their wire form (RFC 1035, 3596, 2782, 6891,
// 7871, 9460).
//
// Names are kept as presentation text: labels joined by ".", a fully
// qualified name ends with "." and the root is ".". Inside a label "." and
// "\" and the master-file specials are escaped with a backslash, other bytes
// outside the printable ASCII range as "\DDD". Letter case is kept as
// received. Packing needs fully qualified names.
//
// Messages are plain values: a copy (`Msg copy = m;`) is a deep copy.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::dnsmsg {

// Record types (the ones with typed data, and a few others callers name).
inline constexpr std::uint16_t TypeNone = 0;
inline constexpr std::uint16_t TypeA = 1;
inline constexpr std::uint16_t TypeNS = 2;
inline constexpr std::uint16_t TypeCNAME = 5;
inline constexpr std::uint16_t TypeSOA = 6;
inline constexpr std::uint16_t TypePTR = 12;
inline constexpr std::uint16_t TypeMX = 15;
inline constexpr std::uint16_t TypeTXT = 16;
inline constexpr std::uint16_t TypeAAAA = 28;
inline constexpr std::uint16_t TypeSRV = 33;
inline constexpr std::uint16_t TypeDNAME = 39;
inline constexpr std::uint16_t TypeOPT = 41;
inline constexpr std::uint16_t TypeSVCB = 64;
inline constexpr std::uint16_t TypeHTTPS = 65;
inline constexpr std::uint16_t TypeANY = 255;

inline constexpr std::uint16_t ClassINET = 1;
inline constexpr std::uint16_t ClassCHAOS = 3;
inline constexpr std::uint16_t ClassHESIOD = 4;
inline constexpr std::uint16_t ClassNONE = 254;
inline constexpr std::uint16_t ClassANY = 255;

inline constexpr std::uint8_t OpcodeQuery = 0;
inline constexpr std::uint8_t OpcodeIQuery = 1;
inline constexpr std::uint8_t OpcodeStatus = 2;
inline constexpr std::uint8_t OpcodeNotify = 4;
inline constexpr std::uint8_t OpcodeUpdate = 5;

// Response codes; values above 15 need an OPT record to travel.
inline constexpr std::uint16_t RcodeSuccess = 0;
inline constexpr std::uint16_t RcodeFormatError = 1;
inline constexpr std::uint16_t RcodeServerFailure = 2;
inline constexpr std::uint16_t RcodeNameError = 3;
inline constexpr std::uint16_t RcodeNotImplemented = 4;
inline constexpr std::uint16_t RcodeRefused = 5;
inline constexpr std::uint16_t RcodeBadVers = 16;

// EDNS0 option codes.
inline constexpr std::uint16_t EdnsClientSubnet = 8;

// SVCB / HTTPS parameter keys.
inline constexpr std::uint16_t SvcMandatory = 0;
inline constexpr std::uint16_t SvcAlpn = 1;
inline constexpr std::uint16_t SvcNoDefaultAlpn = 2;
inline constexpr std::uint16_t SvcPort = 3;
inline constexpr std::uint16_t SvcIpv4Hint = 4;
inline constexpr std::uint16_t SvcEch = 5;
inline constexpr std::uint16_t SvcIpv6Hint = 6;

inline constexpr std::size_t HeaderSize = 12;
inline constexpr std::size_t MinMsgSize = 512;    // what every UDP peer accepts
inline constexpr std::size_t MaxMsgSize = 65535;  // what a TCP length prefix can carry

// Mnemonics: "A", "HTTPS", "TYPE1234" for a type without one.
std::string TypeToString(std::uint16_t type);
// True for the types of the IANA registry that have a mnemonic here.
bool IsKnownType(std::uint16_t type);
std::string ClassToString(std::uint16_t cls);         // "IN", "CLASS7"
std::string RcodeToString(std::uint16_t rcode);       // "SERVFAIL", "RCODE99"
std::string OpcodeToString(std::uint8_t opcode);      // "QUERY", "OPCODE9"

// The name with a trailing "." added when it is not fully qualified.
std::string Fqdn(std::string_view name);
// True when the name ends with an unescaped ".".
bool IsFqdn(std::string_view name);

// A random message id (from the system's random source).
std::uint16_t NewId();

struct Question {
  std::string name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = ClassINET;

  // "example.com. IN A": name as received, class, type.
  std::string String() const;
  friend bool operator==(const Question&, const Question&) = default;
};

// Record data.

struct RawRData {  // any type without typed data, and empty update records
  std::vector<std::uint8_t> data;
  friend bool operator==(const RawRData&, const RawRData&) = default;
};
struct A {
  boost::asio::ip::address_v4 addr;
  friend bool operator==(const A&, const A&) = default;
};
struct AAAA {
  boost::asio::ip::address_v6 addr;
  friend bool operator==(const AAAA&, const AAAA&) = default;
};
struct CNAME {
  std::string target;
  friend bool operator==(const CNAME&, const CNAME&) = default;
};
struct NS {
  std::string host;
  friend bool operator==(const NS&, const NS&) = default;
};
struct PTR {
  std::string ptr;
  friend bool operator==(const PTR&, const PTR&) = default;
};
struct MX {
  std::uint16_t preference = 0;
  std::string exchange;
  friend bool operator==(const MX&, const MX&) = default;
};
struct TXT {
  std::vector<std::string> txt;  // character strings as raw bytes, each at most 255
  friend bool operator==(const TXT&, const TXT&) = default;
};
struct SOA {
  std::string ns;
  std::string mbox;
  std::uint32_t serial = 0;
  std::uint32_t refresh = 0;
  std::uint32_t retry = 0;
  std::uint32_t expire = 0;
  std::uint32_t minttl = 0;
  friend bool operator==(const SOA&, const SOA&) = default;
};
struct SRV {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;  // never compressed on the wire
  friend bool operator==(const SRV&, const SRV&) = default;
};

// One service parameter, value in wire form. The builders make well-formed
// values; the readers give nullopt for a malformed one.
struct SvcParam {
  std::uint16_t key = 0;
  std::vector<std::uint8_t> value;

  static std::optional<SvcParam> Alpn(const std::vector<std::string>& ids);  // ids of 1..255 bytes
  static SvcParam NoDefaultAlpn();
  static SvcParam Port(std::uint16_t port);
  static std::optional<SvcParam> Ipv4Hint(const std::vector<boost::asio::ip::address_v4>& addrs);
  static std::optional<SvcParam> Ipv6Hint(const std::vector<boost::asio::ip::address_v6>& addrs);
  static SvcParam Ech(std::vector<std::uint8_t> configList);
  static std::optional<SvcParam> Mandatory(const std::vector<std::uint16_t>& keys);

  std::optional<std::vector<std::string>> AsAlpn() const;
  std::optional<std::uint16_t> AsPort() const;
  std::optional<std::vector<boost::asio::ip::address_v4>> AsIpv4Hint() const;
  std::optional<std::vector<boost::asio::ip::address_v6>> AsIpv6Hint() const;
  std::optional<std::vector<std::uint16_t>> AsMandatory() const;

  friend bool operator==(const SvcParam&, const SvcParam&) = default;
};

// SVCB and HTTPS share this form. Parameters stay in the order received
// (senders put them in increasing key order).
struct SVCB {
  std::uint16_t priority = 0;  // 0 = alias mode
  std::string target;          // never compressed on the wire
  std::vector<SvcParam> params;

  const SvcParam* Find(std::uint16_t key) const;
  friend bool operator==(const SVCB&, const SVCB&) = default;
};

struct EdnsOption {
  std::uint16_t code = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};

// The OPT pseudo-record's options. Its other fields live in the record:
// the class is the UDP payload size, the TTL holds the extended rcode,
// version and flags (see the Opt* helpers below).
struct OPT {
  std::vector<EdnsOption> options;

  const EdnsOption* Find(std::uint16_t code) const;
  EdnsOption* Find(std::uint16_t code);
  // Replaces the first option with the same code, or appends it.
  void Set(EdnsOption option);
  friend bool operator==(const OPT&, const OPT&) = default;
};

// The EDNS client subnet option (RFC 7871). `address` holds the full
// address; on the wire it is cut to `sourcePrefix` bits.
struct ClientSubnet {
  std::uint8_t sourcePrefix = 0;
  std::uint8_t scopePrefix = 0;
  boost::asio::ip::address address;

  // Family 1 for IPv4, 2 for IPv6.
  std::uint16_t Family() const { return address.is_v4() ? 1 : 2; }
  // Fails when a prefix exceeds the address length.
  errors::Result<EdnsOption> Encode() const;
  static errors::Result<ClientSubnet> Decode(const EdnsOption& option);
  friend bool operator==(const ClientSubnet&, const ClientSubnet&) = default;
};

using RData = std::variant<RawRData, A, AAAA, CNAME, NS, PTR, MX, TXT, SOA, SRV, SVCB, OPT>;

struct RR {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t cls = ClassINET;
  std::uint32_t ttl = 0;
  RData data;  // must match `type`; RawRData fits any type

  template <class T>
  const T* As() const noexcept { return std::get_if<T>(&data); }
  template <class T>
  T* As() noexcept { return std::get_if<T>(&data); }

  friend bool operator==(const RR&, const RR&) = default;
};

// OPT record fields.
inline std::uint16_t OptUdpSize(const RR& opt) { return opt.cls; }
inline std::uint8_t OptExtendedRcode(const RR& opt) { return static_cast<std::uint8_t>(opt.ttl >> 24); }
inline std::uint8_t OptVersion(const RR& opt) { return static_cast<std::uint8_t>(opt.ttl >> 16); }
inline bool OptDnssecOk(const RR& opt) { return (opt.ttl & 0x8000u) != 0; }

// The smallest TTL among the records, OPT records left out; 0 for none.
std::uint32_t MinimalTTL(std::span<const RR> records);

struct Msg {
  std::uint16_t id = 0;
  bool response = false;
  std::uint8_t opcode = OpcodeQuery;  // 4 bits
  bool authoritative = false;
  bool truncated = false;
  bool recursionDesired = false;
  bool recursionAvailable = false;
  bool zero = false;
  bool authenticatedData = false;
  bool checkingDisabled = false;
  // 12 bits: the low 4 travel in the header, the rest in the OPT record.
  std::uint16_t rcode = RcodeSuccess;

  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> authority;
  std::vector<RR> additional;

  // Pack compresses names: question and owner names and the names inside
  // CNAME, NS, PTR, MX and SOA data (SRV and SVCB targets never). Matching is
  // exact, so compression never changes letter case.
  bool compress = false;

  // Decodes a whole message; on error the message is left empty. Bytes after
  // the last record are ignored.
  Error Unpack(std::span<const std::uint8_t> wire);
  // Encodes into `out` (replacing its content, reusing its memory).
  Error Pack(std::vector<std::uint8_t>& out) const;

  // Makes this a recursive query for one question of class IN with a new id.
  Msg& SetQuestion(std::string name, std::uint16_t qtype);
  // Makes this a reply to `request`: its id, the response flag, its opcode,
  // for a standard query its recursion-desired and checking-disabled bits,
  // its first question alone, and NOERROR. Other flags and records stay.
  Msg& SetReply(const Msg& request);
  // SetReply, then the response code.
  Msg& SetRcode(const Msg& request, std::uint16_t rcode);

  // Fits the packed message (compressed as `compress` says) into maxSize
  // bytes: records that do not fit, and all after them, are dropped and the
  // truncated flag is set. The questions always stay, the OPT record while
  // it fits after them. Nothing changes when the message fits already or
  // when packing fails (the error is returned).
  Error Truncate(std::size_t maxSize);

  // The first OPT record of the additional section, or null.
  const RR* Opt() const;
  RR* Opt();

  // The smallest TTL over answer, authority and additional (OPT left out).
  std::uint32_t MinimalTTL() const;
  // Every TTL of the three sections becomes `ttl`, OPT records excepted.
  void SetTTL(std::uint32_t ttl);

  friend bool operator==(const Msg& a, const Msg& b);
};

// Errors. Compare with Error::Is: the returned errors wrap these with the
// place where decoding stopped.
const Error& ErrTruncatedMessage();  // "dns: message truncated"
const Error& ErrMessageTooLarge();   // "dns: message larger than 65535 bytes"
const Error& ErrCountsTooLarge();    // "dns: section counts exceed the message"
const Error& ErrPointerLoop();       // "dns: compression pointer loop"
const Error& ErrBadPointer();        // "dns: compression pointer out of range"
const Error& ErrLabelTooLong();      // "dns: label longer than 63 bytes"
const Error& ErrNameTooLong();       // "dns: name longer than 255 bytes"
const Error& ErrRdataLength();       // "dns: rdata length mismatch"
const Error& ErrDuplicateOpt();      // "dns: more than one OPT record"
const Error& ErrNotFqdn();           // "dns: name not fully qualified"
const Error& ErrEmptyLabel();        // "dns: empty label in name"
const Error& ErrBadEscape();         // "dns: bad escape in name"
const Error& ErrStringTooLong();     // "dns: character string longer than 255 bytes"
const Error& ErrRdataType();         // "dns: record data does not match its type"
const Error& ErrRdataTooLong();      // "dns: rdata longer than 65535 bytes"
const Error& ErrExtendedRcode();     // "dns: rcode above 15 without OPT record, or above 4095"
const Error& ErrBadSubnet();         // "dns: bad client subnet option"
// An answer whose id is not the query's (for the exchanges over this codec).
const Error& ErrIdMismatch();        // "id mismatch"

}  // namespace ostrel::dnsmsg
