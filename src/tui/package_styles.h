// The styles every dashboard renderer draws with, and the panels' rounded
// border. Built once, on first use, and never changed: shared read-only by
// every thread without a lock.
#pragma once

#include "tui/style.h"

namespace tarvik::tui {

struct PackageStyles {
  Style frame;         // the whole frame: foreground #E6E6E6
  Style panel;         // rounded border in #3A3A3A, one column of padding left and right
  Style accent_panel;  // the panel with its border in #D97757 (header, command dock)
  Style title;         // bold #FFFFFF: panel and section titles
  Style muted;         // #7A7A7A: secondary text, hints, scroll markers
  Style warn;          // bold #E6B450
  Style critical;      // bold #E06C75: critical states and errors
  Style ok;            // bold #7FB069: good states
  Style accent;        // #D97757: accents, the spinner frame
  Style strong;        // bold #FFFFFF: emphasised values
  Style dim;           // #5A5A5A: faint text
  Style selected_row;  // bold on background #3A3A3A
};

[[nodiscard]] const PackageStyles& packageStyles();

// The panels' border ("╭╮╰╯", "─", "│" and the joints "├┤┼┬┴") for views
// that draw their boxes themselves.
inline constexpr const Border& panelBorder = kRoundedBorder;

inline constexpr Color kAccentColor = rgb(0xD97757);

}  // namespace tarvik::tui
