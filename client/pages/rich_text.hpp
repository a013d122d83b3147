// Panel texts (HTML, Markdown or plain text) as the HTML the pages show:
// HTML is kept without its scripts, anything else is read as Markdown
// (GitHub dialect), which also escapes plain text.
#pragma once

#include <string>

namespace talvane::views {

bool LooksLikeHtml(const std::string& text);
std::string PanelTextToHtml(const std::string& text);

}  // namespace talvane::views
