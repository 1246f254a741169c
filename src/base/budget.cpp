#include "base/budget.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarvik::base {
namespace {

// A UTF-8 continuation byte: never the start of a character.
bool continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of `text`'s front that fits in `room`, ended before the
// character the bound cuts (a character is at most four bytes, so at most
// three are given back).
std::size_t frontCut(std::string_view text, std::size_t room) {
  if (text.size() <= room) return text.size();
  std::size_t cut = room;
  for (int i = 0; i < 3 && cut > 0 && continues(text[cut]); ++i) --cut;
  return cut;
}

// Where the end of `text` that fits in `room` starts, after the character
// the bound cuts.
std::size_t backCut(std::string_view text, std::size_t room) {
  if (text.size() <= room) return 0;
  std::size_t at = text.size() - room;
  for (int i = 0; i < 3 && at < text.size() && continues(text[at]); ++i) ++at;
  return at;
}

}  // namespace

std::string leftOutLine(std::size_t left_out, Keeps kept) {
  return fmt::format("\u2026 output cut: {} {} bytes left out", left_out,
                     kept == Keeps::first ? "more" : "earlier");
}

void HeldBytes::append(std::string_view data) {
  if (bound_.keeps == Keeps::last) {
    kept_.append(data);
    if (kept_.size() <= bound_.bytes) return;
    std::size_t drop = kept_.size() - bound_.bytes;
    kept_.read(nullptr, drop);
    for (int i = 0; i < 3 && !kept_.empty() && continues(kept_.front()); ++i) {
      kept_.read(nullptr, 1);
      ++drop;
    }
    left_out_ += drop;
    return;
  }
  if (left_out_ > 0) {
    left_out_ += data.size();
    return;
  }
  const std::size_t cut = frontCut(data, bound_.bytes - kept_.size());
  if (cut == 0 && data.size() > bound_.bytes - kept_.size() && continues(data[0])) {
    // The character the bound cuts began in what is kept already.
    std::size_t back = 0;
    for (int i = 0; i < 3 && !kept_.empty() && continues(kept_.back()); ++i, ++back) {
      kept_.dropBack(1);
    }
    if (!kept_.empty() && static_cast<unsigned char>(kept_.back()) >= 0xC0) {
      kept_.dropBack(1);
      ++back;
    }
    left_out_ += back;
  }
  kept_.append(data.substr(0, cut));
  left_out_ += data.size() - cut;
}

std::string HeldBytes::takeText() {
  std::string text = kept_.take();
  if (left_out_ == 0) return text;
  if (bound_.keeps == Keeps::last) return leftOutLine(left_out_, Keeps::last) + "\n" + text;
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text + leftOutLine(left_out_) + "\n";
}

std::string ResultBudget::keep(std::string text) {
  const std::size_t room = std::max(left_, kRunLineKeeps);
  if (text.size() <= room) {
    left_ -= std::min(left_, text.size());
    return text;
  }
  // The last line stands apart from the front the budget shares: it is
  // where a failed line says why.
  const std::size_t nl = text.rfind('\n');
  const std::string_view body =
      nl == std::string::npos ? std::string_view(text) : std::string_view(text).substr(0, nl);
  const std::string_view last =
      nl == std::string::npos ? std::string_view() : std::string_view(text).substr(nl + 1);
  const std::size_t body_cut = frontCut(body, room);
  const std::size_t last_from = backCut(last, kRunLineLastKeeps);
  left_ -= std::min(left_, body_cut);
  std::string out(body.substr(0, body_cut));
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += leftOutLine(body.size() - body_cut + last_from);
  if (last_from < last.size()) {
    out += '\n';
    out += last.substr(last_from);
  }
  return out;
}

}  // namespace tarvik::base
