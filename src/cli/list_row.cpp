#include "cli/list_row.h"

#include <algorithm>

#include "base/sanitize.h"
#include "base/text.h"
#include "tui/measure.h"

namespace tarvik::cli {

namespace {

// The columns that fitCell gives the text before it cuts or pads.
int shownWidth(std::string_view text) {
  return tui::visibleLen(base::trimSpace(base::sanitizeNodeText(text)));
}

}  // namespace

int maxLen(std::string_view header, listRowGetter get, const std::vector<listRow>& rows) {
  int widest = shownWidth(header);
  for (const auto& row : rows) widest = std::max(widest, shownWidth(get(row)));
  return widest;
}

}  // namespace tarvik::cli
