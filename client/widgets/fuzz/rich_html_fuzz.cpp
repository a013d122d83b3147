// Fuzz entry point of the rich text the panel hands the client (notices,
// knowledge articles, plan descriptions): HTML, Markdown or plain text, run
// through the same steps the pages take, the parts as the view splits them
// and the image addresses as it loads them. Nothing may crash, and every
// part is either HTML or an image with its source.
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <cstdio>
#include <cstdlib>

#include "client/widgets/html_content.hpp"

namespace rich_html_fuzz {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "rich html fuzz: %s\n", what);
    std::abort();
  }
}

void Parts(const QVariantList& parts) {
  for (const QVariant& v : parts) {
    const QVariantMap part = v.toMap();
    const QString kind = part.value("kind").toString();
    Check(kind == "html" || kind == "image", "a part of no known kind");
    if (kind != "image") continue;
    const QString src = part.value("src").toString();
    (void)talvane::widgets::HttpHeadersForRichHtmlImage(talvane::widgets::NormalizeRichHtmlImageUrl(src));
  }
}

}  // namespace rich_html_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvane::widgets;
  if (size > 16 * 1024) return 0;
  const QString content = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  rich_html_fuzz::Parts(RichHtml::parts(content));
  rich_html_fuzz::Parts(RichHtml::noticeParts(content));
  (void)MarkdownToHtml(content);
  (void)PreprocessHybridMarkdownHeaders(content);
  (void)UnwrapCustomHtmlStyleShell(content);
  return 0;
}
