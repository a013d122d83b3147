// Where the share-link converter says which links it skipped. The converter
// sits below the kernel log, so the log puts its warning writer here when
// it is linked in; with no writer set the reports are dropped.
#pragma once

#include <functional>
#include <string_view>

namespace ostrel::convert {

// Each report is "error:<fault> line:<link with its body masked>".
void SetSkippedLinkReporter(std::function<void(std::string_view text)> reporter);
void ReportSkippedLink(std::string_view text);

}  // namespace ostrel::convert
