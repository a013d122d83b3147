/*
 * Turns HTML, Markdown or plain text into HTML, cuts it into parts for display and builds the
 * matching style sheet and image headers. ResolveRichHtmlData and NoticeHtml guess the form by
 * patterns and send Markdown to MarkdownToHtml. That function runs md4c between steps of its own,
 * which work on the text before it and on the HTML after it, so they rely on how md4c writes its
 * tags. PrepareHtmlForRenderer reduces a page to its body and gives buttons classes that
 * BuildRichHtmlStyles has rules for. The patterns are function statics, compiled on first use and
 * then shared.
 */
#include "client/widgets/html_content.hpp"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <md4c-html.h>

namespace talvane::widgets {

namespace {

using RE = QRegularExpression;
constexpr auto kI = RE::CaseInsensitiveOption;
constexpr auto kM = RE::MultilineOption;
constexpr auto kS = RE::DotMatchesEverythingOption;

bool Has(const QString& text, const RE& re) { return re.match(text).hasMatch(); }

int Count(const QString& text, const RE& re) {
  int n = 0;
  for (auto it = re.globalMatch(text); it.hasNext(); it.next()) ++n;
  return n;
}

const RE& AnyTag() {
  static const RE re(QStringLiteral("<[a-zA-Z][\\s\\S]*?>"), kI);
  return re;
}

}  // namespace

QString EscapePlainText(const QString& text) {
  QString out = text;
  // The ampersand has to go first; done last, it would escape the entities the other two lines
  // have just written.
  out.replace(QLatin1Char('&'), QLatin1String("&amp;"));
  out.replace(QLatin1Char('<'), QLatin1String("&lt;"));
  out.replace(QLatin1Char('>'), QLatin1String("&gt;"));
  return out;
}

// A doctype or html tag at the start, or a body tag anywhere, settles it. Otherwise two tags from
// the list are needed, and opening and closing tags both count: one paragraph with its end tag is
// enough, a single image is not.
bool LooksLikeHtmlDocument(const QString& text) {
  QString head = text;
  const auto first = std::find_if(head.begin(), head.end(), [](QChar c) { return !c.isSpace(); });
  head = head.mid(int(first - head.begin())).toLower();
  if (head.startsWith(QLatin1String("<!doctype")) || head.startsWith(QLatin1String("<html"))) return true;
  static const RE body(QStringLiteral("<body[\\s>]"), kI);
  if (Has(text, body)) return true;
  static const RE blocks(QStringLiteral("</?(?:div|p|h[1-6]|ul|ol|li|table|img|a|span|section|article)\\b"), kI);
  return Count(text, blocks) >= 2;
}

// The HTML tests come first, so a text with block tags is refused even when it has Markdown marks.
// One opening tag of another kind is tolerated: a heading line with one pair of bold tags still
// counts as Markdown, since the closing tag is not counted.
bool LooksLikeMarkdown(const QString& text) {
  if (text.trimmed().isEmpty()) return false;
  if (LooksLikeHtmlDocument(text)) return false;
  static const RE blockTag(QStringLiteral("<\\s*(?:img|div|p|h[1-6]|ul|ol|blockquote|table)\\b"), kI);
  if (Has(text, blockTag)) return false;
  static const RE tag(QStringLiteral("<[a-z][\\s\\S]*?>"), kI);
  static const RE tagName(QStringLiteral("<[a-z][a-z0-9]*\\b"), kI);
  if (Has(text, tag) && Count(text, tagName) >= 2) return false;
  static const RE marks[] = {
      RE(QStringLiteral("^#{1,6}\\s"), kM),
      RE(QStringLiteral("\\*\\*[^*\\n]+\\*\\*"), kM),
      RE(QStringLiteral("!\\[.*?\\]\\(.*?\\)"), kM),
      RE(QStringLiteral("^\\s*[-*+]\\s+\\S"), kM),
      RE(QStringLiteral("^\\s*\\d+\\.\\s+\\S"), kM),
      RE(QStringLiteral("^```"), kM),
      RE(QStringLiteral("^\\|.*\\|$"), kM),
  };
  for (const RE& re : marks)
    if (Has(text, re)) return true;
  // Without a mark, text of four lines or more passes as Markdown if it has no "<"; three lines do
  // not.
  return text.split(QLatin1Char('\n')).size() > 3 && !text.contains(QLatin1Char('<'));
}

// The wrapper has to start the text and its end tag has to close it. The greedy capture reaches to
// the last end tag, so inner blocks stay whole. Without a match the input comes back unchanged.
QString UnwrapCustomHtmlStyleShell(const QString& html) {
  static const RE shell(
      QStringLiteral("^<div[^>]*class=\"[^\"]*custom-html-style[^\"]*\"[^>]*>([\\s\\S]*)</div>\\s*$"), kI | kS);
  const auto m = shell.match(html.trimmed());
  return m.hasMatch() ? m.captured(1).trimmed() : html;
}

// Works line by line: "## Plan" becomes a level 2 heading, while "#7" without a space stays as it
// is. Lines that begin with a tag are skipped.
QString PreprocessHybridMarkdownHeaders(const QString& html) {
  static const RE heading(QStringLiteral("^(#{1,6})\\s+(.+)$"));
  QStringList lines = html.split(QLatin1Char('\n'));
  for (QString& line : lines) {
    const QString t = line.trimmed();
    if (t.isEmpty() || t.startsWith(QLatin1Char('<'))) continue;
    const auto m = heading.match(t);
    if (!m.hasMatch()) continue;
    const QString level = QString::number(std::clamp(int(m.capturedLength(1)), 1, 6));
    line = QStringLiteral("<h%1>%2</h%1>").arg(level, m.captured(2).trimmed());
  }
  return lines.join(QLatin1Char('\n'));
}

QString PrepareHtmlForRenderer(const QString& input) {
  QString html = input.trimmed();
  if (html.isEmpty()) return html;
  html = UnwrapCustomHtmlStyleShell(html);
  html = PreprocessHybridMarkdownHeaders(html);
  // A byte order mark is not white space, so the trimming above leaves it in place.
  if (html.startsWith(QChar(0xFEFF))) html.remove(0, 1);
  static const RE outer[] = {
      RE(QStringLiteral("<!DOCTYPE[^>]*>"), kI),
      RE(QStringLiteral("<style[^>]*>[\\s\\S]*?</style>"), kI),
      RE(QStringLiteral("<head[^>]*>[\\s\\S]*?</head>"), kI),
  };
  for (const RE& re : outer) html.remove(re);
  static const RE body(QStringLiteral("<body[^>]*>([\\s\\S]*?)</body>"), kI);
  static const RE htmlTag(QStringLiteral("</?html[^>]*>"), kI);
  // With a body, what lies outside it is dropped. A fragment without one keeps its content and
  // loses just the html tags.
  if (const auto m = body.match(html); m.hasMatch())
    html = m.captured(1).trimmed();
  else
    html.remove(htmlTag);
  static const RE inner[] = {
      RE(QStringLiteral("<script[^>]*>[\\s\\S]*?</script>"), kI),
      RE(QStringLiteral("<link[^>]*\\/?>"), kI),
      RE(QStringLiteral("<meta[^>]*\\/?>"), kI),
      RE(QStringLiteral("<title[^>]*>[\\s\\S]*?</title>"), kI),
  };
  for (const RE& re : inner) html.remove(re);
  // A button inside a link is handled before other buttons, since the next replacement would turn
  // it into a span and this pattern would miss it. The link gets the class by which
  // AdaptForTextEngine finds it.
  static const RE linkButton(QStringLiteral("<a(\\s[^>]*)>\\s*<button[^>]*>([\\s\\S]*?)</button>\\s*</a>"), kI);
  html.replace(linkButton, QStringLiteral("<a\\1 class=\"html-import-btn\"><span class=\"html-btn\">\\2</span></a>"));
  static const RE button(QStringLiteral("<button([^>]*)>([\\s\\S]*?)</button>"), kI);
  html.replace(button, QStringLiteral("<span class=\"html-btn\"\\1>\\2</span>"));
  static const RE icon(QStringLiteral("<i[^>]*class=\"[^\"]*fa[^\"]*\"[^>]*>\\s*</i>"), kI);
  html.remove(icon);
  return html.trimmed();
}

namespace {

// md4c gives GitHub's dialect without the web's additions; those are added
// around it: heading anchors, footnotes, alert blocks, emoji short codes and
// colour swatches.
QString Md4cHtml(const QString& markdown) {
  const QByteArray in = markdown.toUtf8();
  QByteArray out;
  // md4c hands over its output in pieces through a plain C callback, so the sink comes in as a
  // pointer and the pieces are joined as bytes. Decoding after the call keeps a character intact
  // even if it is split between two pieces.
  md_html(
      in.constData(), MD_SIZE(in.size()),
      [](const MD_CHAR* text, MD_SIZE size, void* sink) { static_cast<QByteArray*>(sink)->append(text, int(size)); },
      &out, MD_DIALECT_GITHUB, MD_HTML_FLAG_SKIP_UTF8_BOM);
  return QString::fromUtf8(out).trimmed();
}

QString TextOfHtml(const QString& html) {
  static const RE tag(QStringLiteral("<[^>]*>"));
  QString t = html;
  t.remove(tag);
  t.replace(QLatin1String("&lt;"), QLatin1String("<"));
  t.replace(QLatin1String("&gt;"), QLatin1String(">"));
  t.replace(QLatin1String("&quot;"), QLatin1String("\""));
  t.replace(QLatin1String("&#39;"), QLatin1String("'"));
  // The ampersand comes last: "&amp;lt;" has to end as "&lt;" and not as a bracket.
  t.replace(QLatin1String("&amp;"), QLatin1String("&"));
  return t;
}

// GitHub's anchor of a heading: lower case, punctuation dropped, spaces as
// hyphens; a repeated one gets -1, -2, ...
QString HeadingSlug(const QString& text, QHash<QString, int>& seen) {
  QString slug;
  for (QChar c : text.toLower()) {
    if (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_'))
      slug += c;
    else if (c == QLatin1Char(' '))
      slug += QLatin1Char('-');
  }
  // Counted by the slug before the number: three headings "Set up" get set-up, set-up-1 and
  // set-up-2.
  const int n = seen.value(slug, 0);
  seen[slug] = n + 1;
  return n == 0 ? slug : slug + QLatin1Char('-') + QString::number(n);
}

// Matches headings without attributes, the form md4c writes; one from raw HTML that has an
// attribute is left alone. The slug comes from the text with inner tags removed and entities
// decoded, so that neither adds stray letters. `at` marks how far the input has been copied.
QString AddHeadingAnchors(const QString& html) {
  static const RE heading(QStringLiteral("<h([1-6])>([\\s\\S]*?)</h\\1>"));
  QHash<QString, int> seen;
  QString out;
  qsizetype at = 0;
  for (auto it = heading.globalMatch(html); it.hasNext();) {
    const auto m = it.next();
    out += html.mid(at, m.capturedStart() - at);
    const QString id = HeadingSlug(TextOfHtml(m.captured(2)), seen).toHtmlEscaped();
    out += QStringLiteral("<h%1 id=\"%2\">%3</h%1>").arg(m.captured(1), id, m.captured(2));
    at = m.capturedEnd();
  }
  return out + html.mid(at);
}

// "> [!NOTE]" and its four siblings open an alert in place of a quote.
QString AddAlertBlocks(QString html) {
  // The second group tells whether the marker's paragraph goes on: a line break means text follows
  // in it, an end tag means the marker stood alone.
  static const RE open(
      QStringLiteral("<blockquote>\\s*<p>\\[!(NOTE|TIP|IMPORTANT|WARNING|CAUTION)\\][ \\t]*(\\n|</p>\\s*)"), kI);
  static const RE quoteTag(QStringLiteral("<(/?)blockquote>"));
  qsizetype from = 0;
  for (;;) {
    const auto m = open.match(html, from);
    if (!m.hasMatch()) break;
    const QString kind = m.captured(1).toLower();
    QString title = kind;
    title[0] = title[0].toUpper();
    // Where this quote ends: its own closing tag, past the quotes inside it.
    int depth = 0;
    // Stays -1 if the quote is not closed. With one quote inside, the depth runs 1, 2, 1, 0, and
    // the tag that brings it to 0 is the quote's own.
    qsizetype end = -1;
    for (auto it = quoteTag.globalMatch(html, m.capturedStart()); it.hasNext();) {
      const auto t = it.next();
      depth += t.captured(1).isEmpty() ? 1 : -1;
      if (depth == 0) {
        end = t.capturedStart();
        break;
      }
    }
    if (end < 0) break;
    // The match has swallowed the opening paragraph tag, so text that goes on needs a new one.
    const bool paragraphGoesOn = m.captured(2) == u"\n"_qs;
    const QString head = QStringLiteral(
                             "<div class=\"markdown-alert markdown-alert-%1\">\n"
                             "<p class=\"markdown-alert-title\">%2</p>\n")
                             .arg(kind, title) +
                         (paragraphGoesOn ? QStringLiteral("<p>") : QString());
    // The closing tag is replaced first, as it lies further back; changing the head first would
    // move it away from `end`.
    html.replace(end, QStringLiteral("</blockquote>").size(), QStringLiteral("</div>"));
    html.replace(m.capturedStart(), m.capturedLength(), head);
    // Goes on after the new head and inside the alert, so an alert nested in it is converted too.
    from = m.capturedStart() + head.size();
  }
  return html;
}

// A label's position in `labels` plus one is its number in the text. `text` may hold notes that
// `labels` lacks, those with no reference outside code; FootnoteSection leaves them out.
struct Footnotes {
  QString markdown;              // the text with its definitions taken out and its references marked
  QStringList labels;            // in the order of their first reference
  QHash<QString, QString> text;  // label -> its Markdown
};

// "[^label]: text" lines (and the indented lines under them) are taken out;
// each "[^label]" that one defines becomes a numbered link to it. Fenced
// code stays as it is.
Footnotes TakeFootnotes(const QString& markdown) {
  static const RE definition(QStringLiteral("^ {0,3}\\[\\^([^\\]\\s]+)\\]:[ \\t]?(.*)$"));
  static const RE fence(QStringLiteral("^ {0,3}(```|~~~)"));
  static const RE continuation(QStringLiteral("^(    |\\t)(.*)$"));
  Footnotes f;
  QStringList kept;
  const QStringList lines = markdown.split(QLatin1Char('\n'));
  bool inFence = false;
  // The label of the note being read, empty outside one. Indented and blank lines go to that note.
  QString current;
  bool blankAfterNote = false;  // the text goes on as a paragraph of its own
  for (const QString& line : lines) {
    if (Has(line, fence)) inFence = !inFence;
    if (!inFence) {
      if (const auto d = definition.match(line); d.hasMatch()) {
        current = d.captured(1);
        if (!f.text.contains(current)) f.text[current] = d.captured(2);
        continue;
      }
      if (!current.isEmpty()) {
        if (const auto c = continuation.match(line); c.hasMatch()) {
          f.text[current] += QLatin1Char('\n') + c.captured(2);
          continue;
        }
        if (line.trimmed().isEmpty()) {
          f.text[current] += QLatin1Char('\n');
          blankAfterNote = true;
          continue;
        }
        current.clear();
        // The blank line went into the note, so it is put back before the next text. Without it
        // the lines before and after the definition would run together into one paragraph.
        if (blankAfterNote) kept << QString();
      }
      blankAfterNote = false;
    }
    kept << line;
  }
  if (f.text.isEmpty()) {
    f.markdown = markdown;
    return f;
  }
  static const RE reference(QStringLiteral("\\[\\^([^\\]\\s]+)\\]"));
  // A second pass, since a reference often stands before its definition and is converted only if
  // the label has one. The fence state starts afresh with it.
  inFence = false;
  for (QString& line : kept) {
    if (Has(line, fence)) inFence = !inFence;
    if (inFence) continue;
    QString out;
    qsizetype at = 0;
    for (auto it = reference.globalMatch(line); it.hasNext();) {
      const auto m = it.next();
      const QString label = m.captured(1);
      // Inside a code span (an odd number of backticks before it) it is text.
      if (!f.text.contains(label) || line.left(m.capturedStart()).count(QLatin1Char('`')) % 2 == 1) continue;
      // Numbers follow the first reference: references b, a, b show 1, 2, 1.
      if (!f.labels.contains(label)) f.labels << label;
      const QString id = label.toHtmlEscaped();
      out += line.mid(at, m.capturedStart() - at) +
             QStringLiteral("<sup class=\"footnote-ref\"><a href=\"#fn-%1\" id=\"fnref-%1\">%2</a></sup>")
                 .arg(id, QString::number(f.labels.indexOf(label) + 1));
      at = m.capturedEnd();
    }
    line = out + line.mid(at);
  }
  f.markdown = kept.join(QLatin1Char('\n'));
  return f;
}

// The list follows `labels`, so its own numbering agrees with the links. A note is rendered by
// itself, and a reference inside it stays plain text, as TakeFootnotes marks references in the
// kept lines alone.
QString FootnoteSection(const Footnotes& f) {
  if (f.labels.isEmpty()) return {};
  QString out = QStringLiteral("<section class=\"footnotes\">\n<ol>\n");
  for (const QString& label : f.labels) {
    const QString id = label.toHtmlEscaped();
    // Md4cHtml trims its result, so a final paragraph's end tag is exactly the last four
    // characters. A note that ends in a list gets the link after it.
    QString body = Md4cHtml(f.text.value(label).trimmed());
    const QString back = QStringLiteral(" <a href=\"#fnref-%1\" class=\"footnote-backref\">\u21a9</a>").arg(id);
    // The way back goes at the end of the note's last paragraph.
    if (const qsizetype p = body.lastIndexOf(QLatin1String("</p>")); p >= 0 && p == body.size() - 4)
      body.insert(p, back);
    else
      body += back;
    // One call fills both places in a single pass, so a "%2" in a label is not taken for a place.
    out += QStringLiteral("<li id=\"fn-%1\">\n%2\n</li>\n").arg(id, body);
  }
  return out + QStringLiteral("</ol>\n</section>");
}

const QHash<QString, QString>& EmojiCodes() {
  static const QHash<QString, QString> codes = [] {
    struct Entry {
      const char* code;
      const char8_t* emoji;
    };
    static constexpr Entry kTable[] = {
#include "emoji_shortcodes.inc"
    };
    QHash<QString, QString> h;
    h.reserve(std::size(kTable));
    for (const Entry& e : kTable)
      h.insert(QString::fromUtf8(e.code), QString::fromUtf8(reinterpret_cast<const char*>(e.emoji)));
    return h;
  }();
  return codes;
}

// Colour values in a code span get a swatch of their colour. The value goes
// into a style attribute, so only these exact forms are taken.
QString ColourSwatch(const QString& code) {
  // Takes "#fff" or "#1a2b3c"; "#ffff" and colour names give an empty string, which the caller
  // reads as no swatch.
  static const RE colour(
      QStringLiteral("^(#[0-9a-fA-F]{3}|#[0-9a-fA-F]{6}|rgba?\\([0-9., %]+\\)|hsla?\\([0-9., %deg]+\\))$"));
  if (!Has(code, colour)) return {};
  return QStringLiteral("<span class=\"color-swatch\" style=\"background-color: %1;\">&nbsp;&nbsp;</span>").arg(code);
}

// Short codes in text become their emoji and colour code spans get a
// swatch; code blocks and tags are left alone.
QString AddEmojiAndSwatches(const QString& html) {
  // Tags and short codes share one pattern, so a colon inside an attribute is consumed with its
  // tag and cannot start a code.
  static const RE token(QStringLiteral("<[^>]*>|:[^:\\s<>]+:"));
  static const RE codeSpan(QStringLiteral("<code>([^<]*)</code>"));
  QString out;
  qsizetype at = 0;
  int inCode = 0;
  for (auto it = token.globalMatch(html); it.hasNext();) {
    const auto m = it.next();
    const QString t = m.captured(0);
    if (t.startsWith(QLatin1Char('<'))) {
      if (t.startsWith(QLatin1String("<code")) || t.startsWith(QLatin1String("<pre")))
        ++inCode;
      else if ((t == u"</code>"_qs || t == u"</pre>"_qs) && inCode > 0)
        --inCode;
      continue;
    }
    if (inCode > 0) continue;
    const auto e = EmojiCodes().constFind(t.mid(1, t.size() - 2));
    // An unknown code stays as written: `at` does not move, so it is copied with the next stretch.
    if (e == EmojiCodes().constEnd()) continue;
    out += html.mid(at, m.capturedStart() - at) + *e;
    at = m.capturedEnd();
  }
  out += html.mid(at);
  // A code span that is a colour, and not inside a block of code.
  QString withSwatches;
  at = 0;
  for (auto it = codeSpan.globalMatch(out); it.hasNext();) {
    const auto m = it.next();
    // For a block, the five characters before the span are the pre tag. A block with a language
    // has an attribute on its code tag, so `codeSpan` does not match it.
    if (m.capturedStart() >= 5 && out.mid(m.capturedStart() - 5, 5) == u"<pre>"_qs) continue;
    const QString swatch = ColourSwatch(m.captured(1));
    if (swatch.isEmpty()) continue;
    withSwatches += out.mid(at, m.capturedEnd() - at) + swatch;
    at = m.capturedEnd();
  }
  return withSwatches + out.mid(at);
}

}  // namespace

// Footnotes are taken out before md4c sees the text, and their section is appended before the
// later steps, so notes get emoji and swatches too. Anchors come before emoji, so a slug is made
// from the short code's letters: ":rocket: Go" gives rocket-go.
QString MarkdownToHtml(const QString& markdown) {
  const Footnotes notes = TakeFootnotes(markdown);
  QString html = Md4cHtml(notes.markdown);
  if (!notes.labels.isEmpty()) html += QLatin1Char('\n') + FootnoteSection(notes);
  return AddEmojiAndSwatches(AddAlertBlocks(AddHeadingAnchors(html)));
}

// Markdown is tried first, then text without tags is escaped into one paragraph, and the rest is
// prepared as HTML. Blank content gives an empty paragraph.
QString ResolveRichHtmlData(const QString& content) {
  const QString text = content.trimmed();
  if (text.isEmpty()) return QStringLiteral("<p></p>");
  if (LooksLikeMarkdown(text)) return MarkdownToHtml(text);
  if (!Has(text, AnyTag())) return QStringLiteral("<p>") + EscapePlainText(text) + QStringLiteral("</p>");
  return PrepareHtmlForRenderer(text);
}

// Looser than LooksLikeMarkdown: one mark is enough and tags are not looked at, so an HTML notice
// with a word in asterisks counts as Markdown.
bool LooksLikeNoticeMarkdown(const QString& text) {
  if (text.trimmed().isEmpty()) return false;
  static const RE marks[] = {
      RE(QStringLiteral("^#{1,6}\\s"), kM),       RE(QStringLiteral("\\*\\*.*\\*\\*"), kM),
      RE(QStringLiteral("\\*[^*\\n]+\\*"), kM),   RE(QStringLiteral("\\[.*?\\]\\(.*?\\)"), kM),
      RE(QStringLiteral("!\\[.*?\\]\\(.*?\\)"), kM), RE(QStringLiteral("^[-*+]\\s"), kM),
      RE(QStringLiteral("^\\d+\\.\\s"), kM),      RE(QStringLiteral("^---+$"), kM),
      RE(QStringLiteral("^```"), kM),             RE(QStringLiteral("`[^`]+`"), kM),
      RE(QStringLiteral("^>\\s"), kM),            RE(QStringLiteral("^\\|.*\\|$"), kM),
  };
  return std::any_of(std::begin(marks), std::end(marks), [&](const RE& re) { return Has(text, re); });
}

QString NoticeHtml(const QString& content) {
  if (LooksLikeNoticeMarkdown(content)) return MarkdownToHtml(content);
  if (!Has(content, AnyTag())) return QStringLiteral("<p>") + content + QStringLiteral("</p>");
  return content;
}

// Takes the address as it stands in the src attribute, so entities are decoded here:
// "a?x=1&amp;y=2" becomes "a?x=1&y=2". An address that starts with two slashes has no scheme of
// its own and gets https.
QString NormalizeRichHtmlImageUrl(const QString& url) {
  QString out = url.trimmed();
  if (out.isEmpty()) return out;
  if (out.startsWith(QLatin1String("//"))) out.prepend(QLatin1String("https:"));
  out.replace(QLatin1String("&amp;"), QLatin1String("&"));
  out.replace(QLatin1String("&#47;"), QLatin1String("/"));
  out.replace(QLatin1String("&quot;"), QLatin1String("\""));
  return out;
}

QString RichHtmlUserAgent() {
  // The same form as the panel requests carry.
  return QStringLiteral("Mozilla/5.0 (Qt %1) Kestrune").arg(QString::fromLatin1(qVersion()));
}

std::map<QString, QString> HttpHeadersForRichHtmlImage(const QString& url) {
  std::map<QString, QString> headers{
      {QStringLiteral("User-Agent"), RichHtmlUserAgent()},
      {QStringLiteral("Accept"), QStringLiteral("image/avif,image/webp,image/apng,image/*,*/*;q=0.8")},
  };
  const QUrl parsed(url);
  // The Referer is built from the image's own scheme and host. A relative or malformed address has
  // none to offer and goes without.
  if (parsed.isValid() && !parsed.scheme().isEmpty() && !parsed.host().isEmpty())
    headers[QStringLiteral("Referer")] = parsed.scheme() + QStringLiteral("://") + parsed.host() + QLatin1Char('/');
  return headers;
}

// A width of 380 at a ratio of 2.625 is 997.5 and rounds to 998. The negated test also turns NaN,
// zero and negative widths into 1. The cap is applied before the cast, so a huge or infinite width
// cannot overflow the int.
int RichHtmlDecodeWidth(double maxWidth, double devicePixelRatio) {
  const double w = std::round(maxWidth * devicePixelRatio);
  if (!(w >= 1)) return 1;
  return int(std::min(w, 4096.0));
}

// Expects the link class in the exact form PrepareHtmlForRenderer writes. The paragraph around the
// link carries the centring and margins, which belong to blocks and not to inline text. The table
// attributes go right after the tag name, ahead of the table's own.
QString AdaptForTextEngine(const QString& html) {
  static const RE linkButton(QStringLiteral("(<a\\b[^>]*class=\"html-import-btn\"[^>]*>[\\s\\S]*?</a>)"), kI);
  static const RE table(QStringLiteral("<table\\b"), kI);
  QString out = html;
  out.replace(linkButton, QStringLiteral("<p class=\"html-import-btn\" align=\"center\">\\1</p>"));
  out.replace(table, QStringLiteral("<table border=\"1\" cellspacing=\"0\" width=\"100%\""));
  return out;
}

// Cuts the HTML at images outside tables; those inside stay in the HTML, so that a table is not
// torn apart. A text, an image and a text give three parts: html, image, html.
QVariantList SplitRichHtmlImages(const QString& html) {
  static const RE token(QStringLiteral("<img\\b[^>]*>|<table\\b|</table\\s*>"), kI);
  // The space before the name keeps "data-src" from matching. The three groups are the
  // double-quoted, single-quoted and bare forms of the value.
  static const RE srcAttr(QStringLiteral("\\ssrc\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+))"), kI);
  static const RE altAttr(QStringLiteral("\\salt\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+))"), kI);
  const auto attr = [](const RE& re, const QString& tag) {
    const auto m = re.match(tag);
    if (!m.hasMatch()) return QString();
    for (int g = 1; g <= 3; ++g)
      if (m.capturedStart(g) >= 0) return m.captured(g);
    return QString();
  };
  QVariantList parts;
  QString pending;
  const auto flush = [&] {
    if (!pending.trimmed().isEmpty())
      parts.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("html")}, {QStringLiteral("html"), pending}});
    pending.clear();
  };
  int tables = 0;
  qsizetype at = 0;
  for (auto it = token.globalMatch(html); it.hasNext();) {
    const auto m = it.next();
    const QString t = m.captured(0);
    pending += html.mid(at, m.capturedStart(0) - at);
    at = m.capturedEnd(0);
    if (t.startsWith(QLatin1String("</"))) {
      // A stray closing tag must not take the count below zero, or the next table would count as
      // zero and its images would be cut out.
      tables = std::max(0, tables - 1);
      pending += t;
    } else if (!t.startsWith(QLatin1String("<img"), Qt::CaseInsensitive)) {
      ++tables;
      pending += t;
    } else if (tables > 0) {
      pending += t;
    } else {
      // An image without an address takes no space.
      const QString src = attr(srcAttr, t);
      if (src.trimmed().isEmpty()) continue;
      flush();
      parts.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("image")},
                               {QStringLiteral("src"), src},
                               {QStringLiteral("alt"), attr(altAttr, t)}});
    }
  }
  pending += html.mid(at);
  flush();
  return parts;
}

namespace {

// `alpha` scales the colour's own opacity: 0.5 on a half transparent colour gives about 0.25.
QString Css(const QColor& c, double alpha = 1.0) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF() * alpha);
}

}  // namespace

QString BuildRichHtmlStyles(const RichHtmlPalette& p) {
  const QString primary = Css(p.primary), onSurface = Css(p.onSurface);
  // The palette may lack these two; the main text and primary colours then stand in for them.
  const QColor variant = p.onSurfaceVariant.isValid() ? p.onSurfaceVariant : p.onSurface;
  const QColor container = p.primaryContainer.isValid() ? p.primaryContainer : p.primary;
  const QString code = Css(p.surfaceContainerHighest, 0.55);
  const auto heading = [&](double size, int top, int bottom) {
    return QStringLiteral("font-size:%1px; font-weight:700; margin:%2px 0 %3px 0; color:%4;")
        .arg(size)
        .arg(top)
        .arg(bottom)
        .arg(onSurface);
  };
  // Class rules outrank tag rules in CSS, so the button's text colour holds against the rule for
  // spans.
  const std::pair<const char*, QString> rules[] = {
      {"body", QStringLiteral("margin:0; padding:0; font-size:14px; color:%1; line-height:165%;").arg(onSurface)},
      {"div", QStringLiteral("margin:0; padding:0; color:%1;").arg(onSurface)},
      {"span", QStringLiteral("color:%1;").arg(onSurface)},
      {"a", QStringLiteral("color:%1; text-decoration:underline; font-weight:500;").arg(primary)},
      {".html-import-btn", QStringLiteral("display:block; margin-top:12px; margin-bottom:12px; text-decoration:none;")},
      {".html-btn", QStringLiteral("display:block; padding:12px 20px; background-color:%1; color:%2; font-weight:700; "
                                   "text-align:center; text-decoration:none;")
                        .arg(primary, Css(p.onPrimary))},
      {".container", QStringLiteral("padding:0; margin:0;")},
      {".custom-html-style", QStringLiteral("margin:0; padding:0; width:auto;")},
      {".info-box", QStringLiteral("padding:14px; margin-top:12px; margin-bottom:12px; background-color:%1; "
                                   "border-left:4px solid %2;")
                        .arg(code, primary)},
      {".oneclick-block", QStringLiteral("padding:16px; margin-top:16px; margin-bottom:16px; background-color:%1; "
                                         "border:1.5px solid %2; text-align:center;")
                              .arg(Css(container, 0.35), Css(p.primary, 0.5))},
      {".faq-item", QStringLiteral("padding:14px; margin-top:10px; margin-bottom:10px; background-color:%1; "
                                   "border-left:4px solid %2;")
                        .arg(code, primary)},
      {".faq-question", QStringLiteral("font-weight:700; font-size:16px; margin:0 0 8px 0; color:%1;").arg(onSurface)},
      {".faq-answer", QStringLiteral("color:%1; line-height:165%;").arg(Css(variant))},
      {".tutorial-image", QStringLiteral("margin-top:12px; margin-bottom:12px; text-align:center;")},
      {".step-text", QStringLiteral("margin:0 0 12px 0;")},
      {".step-image", QStringLiteral("margin-top:12px; margin-bottom:12px;")},
      {"p", QStringLiteral("margin:0 0 12px 0; line-height:165%; color:%1;").arg(onSurface)},
      {"strong", QStringLiteral("font-weight:700; color:%1;").arg(primary)},
      {"b", QStringLiteral("font-weight:700; color:%1;").arg(onSurface)},
      {"h1", heading(p.h1, 20, 12)},
      {"h2", heading(p.h2, 18, 10)},
      {"h3", heading(p.h3, 14, 8)},
      {"h4", heading(p.h4, 12, 6)},
      {"ul", QStringLiteral("margin:6px 0 6px 0;")},
      {"ol", QStringLiteral("margin:6px 0 6px 0;")},
      {"li", QStringLiteral("margin:0 0 8px 0; line-height:165%;")},
      {"hr", QStringLiteral("margin-top:16px; margin-bottom:16px; border-top:1px solid %1;").arg(Css(p.outline, 0.45))},
      {"table", QStringLiteral("margin-top:10px; margin-bottom:10px; border:1px solid %1; border-collapse:collapse;")
                    .arg(Css(p.outline, 0.3))},
      {"th", QStringLiteral("padding:6px 8px; font-weight:700; background-color:%1;").arg(Css(container, 0.35))},
      {"td", QStringLiteral("padding:6px 8px; border:1px solid %1;").arg(Css(p.outline, 0.25))},
      {"code", QStringLiteral("background-color:%1; font-size:13px;").arg(code)},
      {"pre", QStringLiteral("padding:10px; margin-top:10px; margin-bottom:10px; background-color:%1;").arg(code)},
      {"blockquote", QStringLiteral("margin-top:10px; margin-bottom:10px; padding-left:10px; "
                                    "border-left:3px solid %1; color:%2; font-style:italic;")
                         .arg(Css(p.primary, 0.6), Css(variant))},
      {"img", QStringLiteral("margin-top:10px; margin-bottom:10px;")},
  };
  QString css;
  for (const auto& [selector, style] : rules) css += QString::fromLatin1(selector) + QStringLiteral(" { ") + style + QStringLiteral(" }\n");
  return css;
}

QVariantMap RichHtml::headers(const QString& url) {
  QVariantMap out;
  for (const auto& [name, value] : HttpHeadersForRichHtmlImage(url)) out.insert(name, value);
  return out;
}

QString RichHtml::styles(const QVariantMap& colors, const QVariantMap& sizes) {
  const auto c = [&](const char* k) { return colors.value(QString::fromLatin1(k)).value<QColor>(); };
  // Filled by position, so the names must keep the order of the palette's fields. A missing key
  // gives an invalid colour; BuildRichHtmlStyles has a substitute for onSurfaceVariant and
  // primaryContainer.
  RichHtmlPalette p{c("primary"), c("onPrimary"), c("onSurface"), c("onSurfaceVariant"),
                    c("primaryContainer"), c("outline"), c("surfaceContainerHighest")};
  const auto s = [&](const char* k, double fallback) {
    // A size that is missing or not a number reads as 0 and, like a negative one, takes the
    // fallback.
    const double v = sizes.value(QString::fromLatin1(k)).toDouble();
    return v > 0 ? v : fallback;
  };
  p.h1 = s("h1", 24);
  p.h2 = s("h2", 20);
  p.h3 = s("h3", 17);
  p.h4 = s("h4", 15);
  return BuildRichHtmlStyles(p);
}

}  // namespace talvane::widgets
