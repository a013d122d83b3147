/*
 * Checks the path from raw text to the HTML handed to the text engine. Two detectors sort the text
 * into HTML documents, Markdown and the rest, and ResolveRichHtmlData uses that split to clean,
 * convert or escape it. Later steps take images out as parts of their own, adapt link buttons and
 * tables, and build the style table from theme colours. Notices go through a separate, simpler
 * detector but share the Markdown conversion. Most expectations compare whole strings, so a change
 * in spacing or attribute order shows up here.
 */
#include <gtest/gtest.h>

#include "client/widgets/html_content.hpp"

namespace talvane::widgets {
namespace {

TEST(RichHtml, MarkersTellDocumentsMarkdownAndPlainTextApart) {
  struct Case {
    const char* text;
    bool document;
    bool markdown;
  };
  // No row sets both flags, but several set neither. What happens to those is settled in
  // ResolveRichHtmlData: plain words become an escaped paragraph, while text with enough tags
  // passes through as HTML. Unmarked text counts as Markdown from four lines on, which is why the
  // three-line and four-line rows stand side by side.
  const Case cases[] = {
      {"", false, false},
      {"   \n ", false, false},
      {"  <!DOCTYPE html><p>x</p>", true, false},
      {"<HTML><body>x</body></HTML>", true, false},
      {"text <body>x", true, false},
      {"<div>a</div>", true, false},  // two block tags: open and close
      {"<span>one</span> **bold**", true, false},
      {"# Title", false, true},
      {"####### seven", false, false},
      {"some **bold** words", false, true},
      {"![pic](https://example.com/a.png)", false, true},
      {"  - item", false, true},
      {"3. step", false, true},
      {"```\ncode\n```", false, true},
      {"| a | b |", false, true},
      {"line one\nline two\nline three", false, false},
      {"line one\nline two\nline three\nline four", false, true},
      {"1 < 2\nb\nc\nd", false, false},  // a "<" keeps long plain text out
      {"a **b** line<br>", false, true},  // one tag only
      {"a **b** line<br><b>x</b>", false, false},  // two tags
      {"<p># Heading and **bold**</p>", true, false},  // a p element is never Markdown
      {"<img src=x> **bold**", false, false},
      {"plain words", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LooksLikeHtmlDocument(QString::fromUtf8(c.text)), c.document);
    EXPECT_EQ(LooksLikeMarkdown(QString::fromUtf8(c.text)), c.markdown);
  }
}

TEST(RichHtml, ResolvesEachKindOfContent) {
  EXPECT_EQ(ResolveRichHtmlData(""), "<p></p>");
  EXPECT_EQ(ResolveRichHtmlData(" \n\t"), "<p></p>");
  // The outer blanks go before the text is escaped and wrapped, so none end up inside the
  // paragraph.
  EXPECT_EQ(ResolveRichHtmlData("  1 < 2 & 3 > 0 "), "<p>1 &lt; 2 &amp; 3 &gt; 0</p>");
  // Three lines are one short of what makes unmarked text Markdown, so the line breaks are kept as
  // they are within one paragraph.
  EXPECT_EQ(ResolveRichHtmlData("a\nb\nc"), "<p>a\nb\nc</p>");

  const QString md = ResolveRichHtmlData("# Title\n\nSome **bold** and [a link](https://example.com/x).");
  EXPECT_TRUE(md.contains("<h1 id=\"title\">Title</h1>")) << md.toStdString();
  EXPECT_TRUE(md.contains("<strong>bold</strong>"));
  EXPECT_TRUE(md.contains("<a href=\"https://example.com/x\">a link</a>"));
  const QString table = ResolveRichHtmlData("| a | b |\n|---|---|\n| 1 | 2 |");
  EXPECT_TRUE(table.contains("<table>")) << table.toStdString();
  EXPECT_TRUE(table.contains("<td>2</td>"));

  // Markdown in a line-break tag stays Markdown; with two tags it is HTML.
  EXPECT_TRUE(ResolveRichHtmlData("a **b**<br>c").contains("<strong>b</strong>"));
  // Once the text counts as HTML it is returned unchanged, so the asterisks remain visible
  // characters.
  EXPECT_EQ(ResolveRichHtmlData("a **b**<br><b>c</b>"), "a **b**<br><b>c</b>");
}

TEST(RichHtml, HybridHeadingLinesInHtml) {
  // The div and p tags make this an HTML document, which sends it through the heading step. A
  // heading line needs one to six hashes at its start, after optional indentation, and then a
  // space. Seven hashes, a hash joined to a word and a hash behind a tag each break one of these
  // conditions and stay as written.
  const QString in = "<div>intro</div>\n## Two words\n####### seven\n#word\n   # indented\n<p>## in a tag</p>";
  EXPECT_EQ(ResolveRichHtmlData(in),
            "<div>intro</div>\n<h2>Two words</h2>\n####### seven\n#word\n<h1>indented</h1>\n<p>## in a tag</p>");
  // Tags inside the heading text are kept rather than escaped, since the surrounding text is
  // already HTML.
  EXPECT_EQ(PreprocessHybridMarkdownHeaders("  \n# a <b>x</b>"), "  \n<h1>a <b>x</b></h1>");
}

TEST(RichHtml, DocumentsKeepOnlyTheirBodyAndLoseWhatIsNotShown) {
  // The mixed-case script pair checks that tag names match in either case. In the literal, the
  // byte escapes must be followed by a character that is not a hex digit, or the compiler would
  // read it as part of the last escape.
  const char* doc =
      "\xEF\xBB\xBF<!DOCTYPE html><html><head><title>T</title><style>p{}</style></head>"
      "<body class=x>\n <p>Hi</p><SCRIPT>alert(1)</script><link rel=x><meta a=b><title>t</title>\n</body></html>";
  EXPECT_EQ(PrepareHtmlForRenderer(QString::fromUtf8(doc)), "<p>Hi</p>");
  EXPECT_EQ(ResolveRichHtmlData(QString::fromUtf8(doc)), "<p>Hi</p>");
  // Without a body element the content of the html element is taken instead.
  EXPECT_EQ(PrepareHtmlForRenderer("<html><p>a</p><p>b</p></html>"), "<p>a</p><p>b</p>");
  // The shell is recognised by one class among several on the outer div, and just that layer comes
  // off. The next check shows that a div without the class keeps its wrapper.
  EXPECT_EQ(PrepareHtmlForRenderer("<div class=\"outer custom-html-style\"><div>in</div></div>\n"), "<div>in</div>");
  EXPECT_EQ(UnwrapCustomHtmlStyleShell("<div class=\"other\">x</div>"), "<div class=\"other\">x</div>");
  // A button inside a link becomes a span, and its own class b gives way to html-btn. The link
  // keeps its attributes and gets the marker class behind them, and the blanks around the button
  // go, so that link and label sit tightly together.
  EXPECT_EQ(PrepareHtmlForRenderer("<a href=\"u\" id=k> <button class=b>Go</button> </a>"),
            "<a href=\"u\" id=k class=\"html-import-btn\"><span class=\"html-btn\">Go</span></a>");
  // Attributes of the button other than its class are carried over to the span, behind the new
  // class.
  EXPECT_EQ(PrepareHtmlForRenderer("<button type=button>Copy</button>"),
            "<span class=\"html-btn\" type=button>Copy</span>");
  // An icon element with nothing but blanks inside would show nothing, so it is dropped along with
  // its content.
  EXPECT_EQ(PrepareHtmlForRenderer("<p><i class=\"fa fa-star\"> </i>x</p>"), "<p>x</p>");
  // Blank input stays empty here, whereas ResolveRichHtmlData answers it with an empty paragraph.
  EXPECT_EQ(PrepareHtmlForRenderer("  "), "");
}

TEST(RichHtml, ImageAddressesAndTheirHeaders) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Addresses come out of HTML attributes, so entities have to be decoded before a request can use
  // them: &amp; between two query parameters would otherwise become part of the second name. An
  // address without a scheme but with two leading slashes gets https.
  const Case urls[] = {
      {"  ", ""},
      {"//cdn.example.com/a.png", "https://cdn.example.com/a.png"},
      {" https://e.com/a.png?x=1&amp;y=2 ", "https://e.com/a.png?x=1&y=2"},
      {"https:&#47;&#47;e.com&#47;a.png", "https://e.com/a.png"},
      {"https://e.com/a.png?q=&quot;x&quot;", "https://e.com/a.png?q=\"x\""},
  };
  for (const Case& c : urls) EXPECT_EQ(NormalizeRichHtmlImageUrl(c.in), c.out) << c.in;

  const auto withPort = HttpHeadersForRichHtmlImage("https://img.example.com:8443/p/a.png?x=1");
  // The Referer is built from scheme and host; port, path and query are left out. Relative and
  // file addresses have no web host to name, so they get no such header.
  EXPECT_EQ(withPort.at("Referer"), "https://img.example.com/");
  EXPECT_EQ(withPort.at("Accept"), "image/avif,image/webp,image/apng,image/*,*/*;q=0.8");
  EXPECT_TRUE(withPort.at("User-Agent").startsWith("Mozilla/5.0 (Qt "));
  EXPECT_TRUE(withPort.at("User-Agent").endsWith(") Kestrune"));
  EXPECT_EQ(HttpHeadersForRichHtmlImage("images/a.png").count("Referer"), 0u);
  EXPECT_EQ(HttpHeadersForRichHtmlImage("file:///tmp/a.png").count("Referer"), 0u);

  // The decode width is the shown width times the pixel ratio, held between 1 and 4096: 3000 * 2 =
  // 6000 is cut to 4096, and a width of 0 still asks for one pixel.
  EXPECT_EQ(RichHtmlDecodeWidth(3000, 2), 4096);
  EXPECT_EQ(RichHtmlDecodeWidth(300.4, 1), 300);
  EXPECT_EQ(RichHtmlDecodeWidth(0, 2), 1);
}

TEST(RichHtml, ImagesOutsideTablesBecomeTheirOwnParts) {
  // The images use double, single and no quotes, upper case, and alt before src, so the attribute
  // reading is tried in each form.
  const QVariantList parts = SplitRichHtmlImages(
      "<p>Hi <img src=\"a.png\" alt=\"A\"> there</p><img src=' '><table><tr><td><img src=b.png></td></tr></table>"
      "<IMG alt=last src=c.png>");
  ASSERT_EQ(parts.size(), 4);
  // The cut falls inside the paragraph, so this part ends with an open p and the one after the
  // image starts without it.
  EXPECT_EQ(parts[0].toMap()["html"], "<p>Hi ");
  EXPECT_EQ(parts[1].toMap()["kind"], "image");
  EXPECT_EQ(parts[1].toMap()["src"], "a.png");
  EXPECT_EQ(parts[1].toMap()["alt"], "A");
  // The blank image takes no part; the one in the table stays in the HTML.
  EXPECT_EQ(parts[2].toMap()["html"], " there</p><table><tr><td><img src=b.png></td></tr></table>");
  EXPECT_EQ(parts[3].toMap()["src"], "c.png");
  EXPECT_EQ(parts[3].toMap()["alt"], "last");
}

TEST(RichHtml, LinkButtonsAndTablesAreAdaptedForTheTextEngine) {
  // The class tested for is the one PrepareHtmlForRenderer puts on a link around a button, so this
  // step has to run after that one. The added paragraph carries the centring, as alignment belongs
  // to a block and not to an inline link.
  EXPECT_EQ(AdaptForTextEngine("x<a href=\"u\" class=\"html-import-btn\"><span class=\"html-btn\">Go</span></a>y"),
            "x<p class=\"html-import-btn\" align=\"center\"><a href=\"u\" class=\"html-import-btn\">"
            "<span class=\"html-btn\">Go</span></a></p>y");
  // The border attributes go in ahead of the table's own. The opening tag is rewritten in lower
  // case, while the closing tag keeps its spelling.
  EXPECT_EQ(AdaptForTextEngine("<TABLE class=t><tr><td>1</td></tr></TABLE>"),
            "<table border=\"1\" cellspacing=\"0\" width=\"100%\" class=t><tr><td>1</td></tr></TABLE>");
}

TEST(RichHtml, StyleTableNamesTheThemeColours) {
  // The colours are given by position, so their order must follow the struct. QColor() is an
  // invalid colour and plays the part of a theme colour that was not supplied.
  RichHtmlPalette p{QColor(10, 20, 30), Qt::white, Qt::black, QColor(), QColor(), Qt::gray, QColor(200, 200, 200)};
  const QString css = BuildRichHtmlStyles(p);
  EXPECT_TRUE(css.contains("a { color:rgba(10,20,30,1); text-decoration:underline; font-weight:500; }")) << css.toStdString();
  // Without an on-surface-variant colour, blockquotes take on-surface.
  EXPECT_TRUE(css.contains("color:rgba(0,0,0,1); font-style:italic;"));
  // The palette colour is opaque; the 0.55 comes from the style rule, so code backgrounds let the
  // surface show through.
  EXPECT_TRUE(css.contains("code { background-color:rgba(200,200,200,0.55); font-size:13px; }"));
  EXPECT_TRUE(css.contains("h1 { font-size:24px; font-weight:700; margin:20px 0 12px 0;"));
}

// The web dialect's additions to md4c's GitHub dialect.
TEST(RichHtml, MarkdownGetsTheWebDialectsAdditions) {
  struct Case {
    const char* markdown;
    const char* html;
  };
  // Anchor text ignores tags and punctuation and turns each space into a hyphen, so the dropped &
  // leaves two hyphens in a-bold--code-title. Without its punctuation the first Hello, World!
  // collides with the later heading, which gets -1. Note b is numbered 1 because it is referenced
  // first, although a is defined first. A definition inside a code fence defines nothing, so x[^a]
  // stays text there, and a note referenced just from a code span is removed without a footnote
  // section.
  const Case cases[] = {
      // Anchors, in both heading forms, repeated ones numbered, punctuation dropped.
      {"# Hello, World!\n\nSub\n---\n\n## Hello World",
       "<h1 id=\"hello-world\">Hello, World!</h1>\n"
       "<h2 id=\"sub\">Sub</h2>\n"
       "<h2 id=\"hello-world-1\">Hello World</h2>"},
      {"# A <b>bold</b> & `code` title",
       "<h1 id=\"a-bold--code-title\">A <b>bold</b> &amp; <code>code</code> title</h1>"},
      // Alerts, with the text on the marker's line or below it, and a plain quote.
      {"> [!NOTE]\n> Read this.",
       "<div class=\"markdown-alert markdown-alert-note\">\n"
       "<p class=\"markdown-alert-title\">Note</p>\n<p>Read this.</p>\n</div>"},
      {"> [!warning]\n>\n> Careful.\n> > inner",
       "<div class=\"markdown-alert markdown-alert-warning\">\n"
       "<p class=\"markdown-alert-title\">Warning</p>\n<p>Careful.</p>\n"
       "<blockquote>\n<p>inner</p>\n</blockquote>\n</div>"},
      {"> [!SHOUT]\n> no alert", "<blockquote>\n<p>[!SHOUT]\nno alert</p>\n</blockquote>"},
      // Footnotes: numbered by first reference; an undefined one stays text.
      {"Two[^b] notes[^a] and [^c].\n\n[^a]: First.\n[^b]: Second\n    goes on.",
       "<p>Two<sup class=\"footnote-ref\"><a href=\"#fn-b\" id=\"fnref-b\">1</a></sup> notes"
       "<sup class=\"footnote-ref\"><a href=\"#fn-a\" id=\"fnref-a\">2</a></sup> and [^c].</p>\n"
       "<section class=\"footnotes\">\n<ol>\n"
       "<li id=\"fn-b\">\n<p>Second\ngoes on. <a href=\"#fnref-b\" class=\"footnote-backref\">\u21a9</a></p>\n</li>\n"
       "<li id=\"fn-a\">\n<p>First. <a href=\"#fnref-a\" class=\"footnote-backref\">\u21a9</a></p>\n</li>\n"
       "</ol>\n</section>"},
      {"```\n[^a]: kept\n```\nx[^a]", "<pre><code>[^a]: kept\n</code></pre>\n<p>x[^a]</p>"},
      // A code span keeps its reference; the paragraph after a note stays one of its own.
      {"`[^a]` y\n[^a]: Note.\n\nAfter.", "<p><code>[^a]</code> y</p>\n<p>After.</p>"},
      // Emoji short codes, not in code and not unknown ones.
      {"Done :tada: :+1: :nosuchcode: `:smile:`",
       "<p>Done \U0001f389 \U0001f44d :nosuchcode: <code>:smile:</code></p>"},
      // Colour swatches for colour code spans only; a value that could leave the style attribute gets none.
      {"`#ff0000` `rgb(0, 128, 255)` `#12` `red\" onclick=\"x`",
       "<p><code>#ff0000</code><span class=\"color-swatch\" style=\"background-color: #ff0000;\">&nbsp;&nbsp;</span> "
       "<code>rgb(0, 128, 255)</code><span class=\"color-swatch\" style=\"background-color: rgb(0, 128, 255);\">"
       "&nbsp;&nbsp;</span> <code>#12</code> <code>red&quot; onclick=&quot;x</code></p>"},
      {"```\n#ff0000\n```", "<pre><code>#ff0000\n</code></pre>"},
  };
  // Both sides are compared as narrow strings, which lets a failure print the HTML in readable
  // form.
  for (const Case& c : cases)
    EXPECT_EQ(MarkdownToHtml(QString::fromUtf8(c.markdown)).toStdString(), c.html) << c.markdown;
}

// The notice pop-up: its own twelve Markdown markers, then tags.
TEST(NoticeText, MarkdownByMarkersElseHtmlElseAParagraph) {
  struct Case {
    const char* text;
    bool markdown;
  };
  // Markers are stricter here than in LooksLikeMarkdown: an indented list item does not count,
  // though it does there. As there, a hash needs a space after it, so #Title is plain text.
  const Case cases[] = {
      {"", false},           {"Hello", false},        {"# Title\nbody", true},   {"**b**", true},
      {"an *em* word", true}, {"[x](https://e.com)", true}, {"![i](a.png)", true}, {"- item", true},
      {"1. step", true},     {"---", true},           {"```\nx", true},          {"use `code`", true},
      {"> quote", true},     {"| a |", true},         {"<b>bold</b>", false},    {" - indented", false},
      {"#Title", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeNoticeMarkdown(c.text), c.markdown) << c.text;
  // With no marker the text is checked for tags: without any it is wrapped in a paragraph, with
  // some it is passed on unchanged.
  EXPECT_EQ(NoticeHtml("Hello"), "<p>Hello</p>");
  EXPECT_EQ(NoticeHtml("<b>bold</b>"), "<b>bold</b>");
  EXPECT_TRUE(NoticeHtml("# Title").contains("<h1 id=\"title\">Title</h1>"));
  // A tag alone does not make Markdown HTML: the markers decide first.
  EXPECT_TRUE(NoticeHtml("<b>x</b> and **y**").contains("<strong>y</strong>"));
}

}  // namespace
}  // namespace talvane::widgets
