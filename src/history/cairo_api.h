// cairo's and FreeType's functions, from the libraries opened at the first
// chart (see base/shared_library.h): only commands that draw a chart load
// them and the libraries they need.
#pragma once

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include "base/error.h"

namespace tarvik::history {

// The functions used, each as `cairo_<name>` or `FT_<name>`.
#define TARVIK_CAIRO_FUNCTIONS(X)                                                              \
  X(clip) X(close_path) X(create) X(destroy) X(fill) X(font_extents) X(ft_font_face_create_for_ft_face) \
  X(image_surface_create) X(line_to) X(move_to) X(rectangle) X(restore) X(rotate) X(save)         \
  X(set_dash) X(set_font_face) X(set_font_size) X(set_line_join) X(set_line_width)               \
  X(set_source_rgba) X(show_text) X(status) X(status_to_string) X(stroke) X(surface_destroy)     \
  X(surface_flush) X(surface_write_to_png_stream) X(text_extents)
#define TARVIK_FREETYPE_FUNCTIONS(X) X(Init_FreeType) X(New_Memory_Face)

struct CairoApi {
#define TARVIK_CAIRO_MEMBER(name) decltype(&::cairo_##name) name = nullptr;
  TARVIK_CAIRO_FUNCTIONS(TARVIK_CAIRO_MEMBER)
#undef TARVIK_CAIRO_MEMBER
};

struct FreeTypeApi {
#define TARVIK_FREETYPE_MEMBER(name) decltype(&::FT_##name) name = nullptr;
  TARVIK_FREETYPE_FUNCTIONS(TARVIK_FREETYPE_MEMBER)
#undef TARVIK_FREETYPE_MEMBER
};

// Opens both libraries, once per process; the error (the same every call)
// when one cannot be loaded.
[[nodiscard]] base::Status loadCairo();

// The functions; only once loadCairo() has succeeded.
[[nodiscard]] const CairoApi& cairo();
[[nodiscard]] const FreeTypeApi& freetype();

}  // namespace tarvik::history
