// One row of the node list, with plain and coloured forms of some cells,
// and the width measure of its fitted columns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvik::cli {

struct listRow {
  std::string state;
  std::string stateColor;
  std::string name;
  std::string target;
  std::string auth;
  std::string agentPlain;
  std::string agentColor;
  std::string software;
  std::string softwareColor;
  std::string repoGW;
  std::string repoGWColor;
  std::string tags;
  std::string updated;
  std::string id;
};

// A column getter: the plain text of one field.
using listRowGetter = const std::string& (*)(const listRow&);

// The most display columns of the header and the getter's text over every
// row, each measured as fitCell shows it (cleaned and trimmed).
[[nodiscard]] int maxLen(std::string_view header, listRowGetter get, const std::vector<listRow>& rows);

}  // namespace tarvik::cli
