#include "history/chart_font.h"

// The file is pulled in by the assembler, which is far faster to build than
// a generated array of 700 KB.
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".local tarvik_chart_font_begin\n"
    "tarvik_chart_font_begin:\n"
    ".incbin \"" TARVIK_CHART_FONT_PATH
    "\"\n"
    ".local tarvik_chart_font_end\n"
    "tarvik_chart_font_end:\n"
    ".previous\n");

extern "C" const char tarvik_chart_font_begin[];
extern "C" const char tarvik_chart_font_end[];

namespace tarvik::history {

std::string_view chartFontData() {
  return {tarvik_chart_font_begin,
          static_cast<std::size_t>(tarvik_chart_font_end - tarvik_chart_font_begin)};
}

}  // namespace tarvik::history
