/*
 * Turns the monitor model into the text of the SSH view, with the title on top, the boxed body
 * below it and the status line last. While the offset is above 0 the body comes from the stored
 * plain lines; otherwise it is read from the emulator, row by row under its lock. An emulator row
 * is walked cell by cell, and a style sequence is written only where the parameters change. Both
 * kinds of row are filled to their full column count, because the box takes its width from them.
 */
#include "monitor/ssh_render.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "monitor/node_text.h"
#include "tui/measure.h"
#include "tui/package_styles.h"

namespace tarvik::monitor {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kCursorSGR = "1;38;2;16;16;16;48;2;217;119;87";

// "38;5;N" / "38;2;R;G;B" for one colour; "" for a default colour.
std::string colorParams(tui::VTColor c, std::string_view base) {
  auto text = vtColorToTermColor(c);
  if (!text) return {};
  // The text is either decimal digits or a '#' form, so its first character tells a palette colour
  // from a 24-bit one. With base "4", palette colour 9 gives "48;5;9" and 0x123456 gives
  // "48;2;18;52;86".
  if ((*text)[0] != '#') return fmt::format("{}8;5;{}", base, *text);
  return fmt::format("{}8;2;{};{};{}", base, (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

// What of a cell its style depends on.
struct CellLook {
  // An attribute that cellParams starts to use must be added here and in lookOf as well, or
  // renderVTRow takes two different cells for equal and keeps the earlier style.
  bool bold = false;
  bool underline = false;
  bool reverse = false;
  tui::VTColor fg = tui::kVTDefaultFg;
  tui::VTColor bg = tui::kVTDefaultBg;
  friend bool operator==(const CellLook&, const CellLook&) = default;
};

CellLook lookOf(const tui::VTCell& cell) {
  return {.bold = cell.bold,
          .underline = cell.underline,
          .reverse = cell.reverse,
          .fg = cell.fg,
          .bg = cell.bg};
}

std::string cellParams(const tui::VTCell& cell) {
  std::string p;
  auto add = [&p](std::string_view part) {
    if (part.empty()) return;
    if (!p.empty()) p += ';';
    p.append(part);
  };
  if (cell.bold) add("1");
  if (cell.underline) add("4");
  if (cell.reverse) add("7");
  add(styleForColors(cell.fg, cell.bg));
  return p;
}

// What one cell shows, exactly `width` columns wide in our own measure, so
// the box's right edge stays put whatever the two width tables say.
void appendGlyph(std::string& out, const tui::VTCell& cell, int width) {
  std::string_view g = cell.text;
  const auto lead = g.empty() ? 0u : static_cast<unsigned char>(g[0]);
  // Control characters would act on the outer terminal instead of filling a column, so they are
  // drawn as blanks. 0xC2 with a second byte below 0xA0 is the UTF-8 form of U+0080 to U+009F.
  const bool control = lead < 0x20 || lead == 0x7F ||
                       (lead == 0xC2 && g.size() > 1 && static_cast<unsigned char>(g[1]) < 0xA0);
  const int own = g.empty() || control ? 0 : tui::visibleLen(g);
  // A glyph that measures wider than its cell is left out and the cell filled with spaces; one
  // that measures 1 in a cell of 2 is followed by one space.
  if (own > 0 && own <= width) {
    out.append(g);
    width -= own;
  }
  out.append(static_cast<std::size_t>(std::max(width, 0)), ' ');
}

std::string titleLine(const MonitorModel& m) {
  const auto& st = tui::packageStyles();
  const cluster::Cluster& c = m.ssh.cluster;
  std::string line = st.accent.bold().render(
      nodeLine(fmt::format("  ssh://{}@{}:{} ({}) ", c.user, c.host, c.port, c.name)));
  line += "  ";
  if (m.ssh.offset > 0) {
    line += st.warn.render(fmt::format("↑ scrolled +{} (alt+end to follow)", m.ssh.offset));
    line += st.muted.render("   Ctrl+] detach");
  } else {
    line += st.muted.render("Ctrl+] detach · alt+↑/↓ scroll · pgup/pgdn page · alt+end live");
  }
  return line;
}

}  // namespace

std::optional<std::string> vtColorToTermColor(tui::VTColor c) {
  if (c <= 255) return std::to_string(c);
  // The default markers must be caught before the last line, which would print their low 24 bits
  // as a real colour.
  if (c == tui::kVTDefaultFg || c == tui::kVTDefaultBg || c == tui::kVTDefaultCursor)
    return std::nullopt;
  return fmt::format("#{:02x}{:02x}{:02x}", (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

std::string styleForColors(tui::VTColor fg, tui::VTColor bg) {
  std::string f = colorParams(fg, "3");
  std::string b = colorParams(bg, "4");
  if (f.empty()) return b;
  if (b.empty()) return f;
  return f + ";" + b;
}

std::string renderVTRow(const tui::VTerminal& vt, int row, int cols, const tui::VTCursor& cursor) {
  std::string out;
  std::string open;  // parameters of the run being drawn
  // The look `open` was made for, unknown after the cursor cell. Most
  // cells look like the one before, and for those no parameters are built.
  CellLook open_look;
  bool look_known = false;
  const bool cursor_here = cursor.visible && cursor.row == row;
  for (int col = 0; col < cols;) {
    tui::VTCell cell = vt.cell(col, row);
    // The step is the cell's width, so the second column of a wide character is not drawn again.
    // The lower bound keeps the loop moving on a width of 0; the upper one cuts a wide character
    // in the last column to 1.
    const int width = std::clamp(cell.width, 1, cols - col);
    if (cursor_here && cursor.col == col) {
      out += "\x1b[0;";
      out += kCursorSGR;
      out += 'm';
      appendGlyph(out, cell, width);
      out += kReset;
      // The reset above ended any open run, so both memories are dropped and the next styled cell
      // writes its parameters again, even if it matches the cell before the cursor.
      open.clear();
      look_known = false;
    } else {
      const CellLook look = lookOf(cell);
      if (!look_known || look != open_look) {
        // Different looks can still share parameters (the default colours).
        std::string params = cellParams(cell);
        if (params != open) {
          if (params.empty()) {
            out += kReset;
          } else {
            // The leading 0 clears the run before: going from bold to underline writes "0;4", and
            // bold does not linger.
            out += "\x1b[0;";
            out += params;
            out += 'm';
          }
          open = std::move(params);
        }
        open_look = look;
        look_known = true;
      }
      appendGlyph(out, cell, width);
    }
    col += width;
  }
  // Without this the last run's style would spill into the box's padding and border.
  if (!open.empty()) out += kReset;
  return out;
}

std::string renderScrollbackBody(const SSHState& s) {
  const int rows = s.rows > 0 ? s.rows : 5;
  const int cols = s.cols > 0 ? s.cols : 20;
  const int total = static_cast<int>(s.scrollback.size());
  const int end = std::max(total - s.offset, 0);
  const int begin = std::max(end - rows, 0);
  std::string out;
  for (int i = 0; i < rows; ++i) {
    if (i > 0) out += '\n';
    int used = 0;
    if (begin + i < end) used = tui::appendCut(out, s.scrollback[begin + i], cols);
    out.append(static_cast<std::size_t>(cols - used), ' ');
  }
  return out;
}

std::string renderVTBody(const MonitorModel& m) {
  if (!m.ssh.vt) return tui::packageStyles().muted.render("(session not ready)");
  if (m.ssh.offset > 0) return renderScrollbackBody(m.ssh);
  tui::VTerminal& vt = *m.ssh.vt;
  // Held until the last row is drawn, so the cursor and all rows show the same state of the
  // screen.
  auto held = vt.lock();
  const tui::VTCursor cursor = vt.cursor();
  std::string out;
  for (int row = 0; row < vt.rows(); ++row) {
    if (row > 0) out += '\n';
    out += renderVTRow(vt, row, vt.cols(), cursor);
  }
  return out;
}

std::string renderSSHView(const MonitorModel& m) {
  const auto& st = tui::packageStyles();
  // Border and padding take 4 columns; the two border rows, the title and the status take 4 rows.
  // sshEmbeddedDims subtracts the same amounts, so a change here needs one there.
  const tui::Style box = tui::Style().border(tui::panelBorder, tui::kAccentColor).padding(0, 1);
  const std::string status =
      st.muted.render("status: " + nodeLine(std::string(base::trimSpace(m.status_msg))));
  return tui::joinVertical(tui::Align::Left, {titleLine(m), box.render(renderVTBody(m)), status});
}

}  // namespace tarvik::monitor
