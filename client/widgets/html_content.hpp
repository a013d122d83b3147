// Panel-provided rich text as one HTML fragment for the rich text view: the
// text is told apart as a full HTML document, an HTML fragment, Markdown,
// HTML with Markdown heading lines, or plain text; HTML is stripped of what
// the view does not render (head, styles, scripts, links, meta, title),
// Markdown is converted (GitHub dialect), plain text is escaped. The view
// draws with Qt's text engine, which runs no scripts and loads no frames.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <map>

namespace talvane::widgets {

QString ResolveRichHtmlData(const QString& content);
QString PrepareHtmlForRenderer(const QString& html);
QString UnwrapCustomHtmlStyleShell(const QString& html);
QString PreprocessHybridMarkdownHeaders(const QString& html);
QString EscapePlainText(const QString& text);
bool LooksLikeMarkdown(const QString& text);
bool LooksLikeHtmlDocument(const QString& text);
// GitHub-flavoured Markdown as an HTML fragment (the body of the document
// the converter makes, without its own font and link colours).
QString MarkdownToHtml(const QString& markdown);

// The notice pop-up's own choice: Markdown by its marker list, else HTML
// when it holds a tag, else plain text in one paragraph.
bool LooksLikeNoticeMarkdown(const QString& text);
QString NoticeHtml(const QString& content);

QString NormalizeRichHtmlImageUrl(const QString& url);
// User-Agent, Accept and, for an address with a scheme and a host, the
// Referer of its origin (no port, no path).
std::map<QString, QString> HttpHeadersForRichHtmlImage(const QString& url);
QString RichHtmlUserAgent();
// Image decode width: view width times pixel ratio, rounded, 1 to 4096.
int RichHtmlDecodeWidth(double maxWidth, double devicePixelRatio);

// What Qt's text engine needs to draw the style table's intent: link
// buttons as their own centred paragraphs (it has no block spans) and
// tables with collapsed cell borders.
QString AdaptForTextEngine(const QString& html);

// The parts of a resolved fragment in order: {kind: "html", html} for
// rich text, {kind: "image", src, alt} for an image that stands outside a
// table; images inside tables stay in the HTML.
QVariantList SplitRichHtmlImages(const QString& html);

// The style table's colours and heading sizes.
struct RichHtmlPalette {
  QColor primary, onPrimary, onSurface, onSurfaceVariant, primaryContainer, outline, surfaceContainerHighest;
  double h1 = 24, h2 = 20, h3 = 17, h4 = 15;
};
// The style table as a style sheet, by element and class selector.
QString BuildRichHtmlStyles(const RichHtmlPalette& p);

// For QML: `RichHtml.resolve(content)` and the rest.
class RichHtml : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE static QString resolve(const QString& content) { return ResolveRichHtmlData(content); }
  Q_INVOKABLE static QVariantList parts(const QString& content) { return SplitRichHtmlImages(AdaptForTextEngine(ResolveRichHtmlData(content))); }
  Q_INVOKABLE static QString noticeHtml(const QString& content) { return NoticeHtml(content); }
  // A notice's HTML cut at its images, as `parts` does.
  Q_INVOKABLE static QVariantList noticeParts(const QString& content) {
    return SplitRichHtmlImages(AdaptForTextEngine(NoticeHtml(content)));
  }
  Q_INVOKABLE static QString normalizeImageUrl(const QString& url) { return NormalizeRichHtmlImageUrl(url); }
  Q_INVOKABLE static QVariantMap headers(const QString& url);
  Q_INVOKABLE static int decodeWidth(double maxWidth, double dpr) { return RichHtmlDecodeWidth(maxWidth, dpr); }
  // `colors`: primary, onPrimary, onSurface, onSurfaceVariant,
  // primaryContainer, outline, surfaceContainerHighest; `sizes`: h1 to h4.
  Q_INVOKABLE static QString styles(const QVariantMap& colors, const QVariantMap& sizes);
};

}  // namespace talvane::widgets
