// Fuzz entry point of the HTTP/1.1 head parser: any input ends in one of the
// three states within the limits; a parsed head written out again parses to
// the same head.
#include <string_view>

#include "core/kernel/transport/http/h1.hpp"
#include "testsupport/fuzz_check.hpp"

namespace http1_head_fuzz {

using namespace ostrel::transport::http;

// Runs each input through the request and response head parsers twice, under the default limits
// and under a tight set, and holds the resulting state to the limits in force. A request head that
// parses is also written out and parsed again, and its method, target and fields must survive the
// trip.
constexpr testsupport::FuzzCheck Check{"http1 head fuzz"};

}  // namespace http1_head_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace http1_head_fuzz;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Limits small;
  small.maxLine = 256;
  small.maxHeadBytes = 1024;
  small.maxFields = 8;
  for (const Limits& l : {Limits{}, small}) {
    RequestHead req;
    ParseResult r = ParseRequestHead(in, req, l);
    Check(r.state != ParseState::Done || r.consumed <= size, "consumed more than given");
    Check(r.state != ParseState::Done || r.consumed <= l.maxHeadBytes, "head over the limit accepted");
    Check(r.state != ParseState::Done || req.fields.Size() <= l.maxFields, "too many fields accepted");
    // Under the small limits the parser may ask for more up to 1024 + 256 = 1280 bytes; at 1281 it
    // must have settled on another state.
    Check(r.state != ParseState::NeedMore || size <= l.maxHeadBytes + l.maxLine, "endless head still wanted");
    if (r.state == ParseState::Done) {
      RequestHead again;
      std::string text = WriteRequestHead(req);
      // These limits exceed the small set, so the length of the rewritten text is not what fails
      // the second parse.
      Check(ParseRequestHead(text, again, Limits{1 << 20, 1 << 22, 1 << 16}).state == ParseState::Done, "rewritten head");
      Check(again.method == req.method && again.target == req.target && again.fields.All() == req.fields.All(),
            "rewritten head differs");
    }
    ResponseHead resp;
    ParseResult s = ParseResponseHead(in, resp, l);
    if (s.state == ParseState::Done) {
      Check(resp.code >= 0 && resp.code <= 999, "status code out of range");
      (void)GetBodyFraming(resp.fields);
    }
  }
  return 0;
}
