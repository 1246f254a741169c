/*
 * Defines the shared set of styles in one place and hands it out by reference.
 */
#include "tui/package_styles.h"

namespace tarvik::tui {
namespace {

PackageStyles build() {
  // The base for both panel styles: the accent panel takes its padding from here and replaces only
  // the border.
  const Style panel = Style().border(panelBorder, rgb(0x3A3A3A)).padding(0, 1);
  return PackageStyles{
      .frame = Style().foreground(rgb(0xE6E6E6)),
      .panel = panel,
      .accent_panel = panel.border(panelBorder, kAccentColor),
      .title = Style().bold().foreground(rgb(0xFFFFFF)),
      .muted = Style().foreground(rgb(0x7A7A7A)),
      .warn = Style().bold().foreground(rgb(0xE6B450)),
      .critical = Style().bold().foreground(rgb(0xE06C75)),
      .ok = Style().bold().foreground(rgb(0x7FB069)),
      .accent = Style().foreground(kAccentColor),
      .strong = Style().bold().foreground(rgb(0xFFFFFF)),
      .dim = Style().foreground(rgb(0x5A5A5A)),
      .selected_row = Style().bold().background(rgb(0x3A3A3A)),
  };
}

}  // namespace

const PackageStyles& packageStyles() {
  // C++ runs this initialisation once even if threads race to it. The object then keeps its
  // address, which KeptPanel compares.
  static const PackageStyles styles = build();
  return styles;
}

}  // namespace tarvik::tui
