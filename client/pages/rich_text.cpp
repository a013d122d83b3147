#include "client/pages/rich_text.hpp"

#include <QtCore/QRegularExpression>
#include <QtGui/QTextDocument>

namespace talvane::views {

bool LooksLikeHtml(const std::string& text) {
  static const QRegularExpression tag(QStringLiteral("<[a-zA-Z][^>]*>"));
  return tag.match(QString::fromStdString(text)).hasMatch();
}

std::string PanelTextToHtml(const std::string& text) {
  const QString in = QString::fromStdString(text);
  if (LooksLikeHtml(text)) {
    // Nothing here runs scripts; their source would only show as text.
    static const QRegularExpression scripts(
        QStringLiteral("<(script|style|iframe)\\b[^>]*>.*?</\\1\\s*>"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    QString out = in;
    out.remove(scripts);
    return out.toStdString();
  }
  QTextDocument doc;
  doc.setMarkdown(in, QTextDocument::MarkdownDialectGitHub);
  // The page's own font and colour apply, not the document's defaults.
  static const QRegularExpression bodyStyle(QStringLiteral("<body style=\"[^\"]*\">"));
  // Links take the page's link colour rather than the document's blue.
  static const QRegularExpression linkBlue(QStringLiteral("color:#0000ff;"));
  return doc.toHtml().replace(bodyStyle, QStringLiteral("<body>")).remove(linkBlue).toStdString();
}

}  // namespace talvane::views
