#include "cli/content_out.h"

#include <string>

#include "base/output_gate.h"

namespace tarvik::cli {
namespace {

// Each piece goes to the byte sink as it stands, or through one cleaner
// that keeps no escape at all (a node's colours included), so a sequence
// split across pieces is judged whole; the App's output gate still stands
// behind it.
template <class ForEach>
void writeEach(App& app, ForEach&& forEach) {
  auto* gate = dynamic_cast<base::GateStreamBuf*>(app.out.rdbuf());
  if (gate != nullptr && gate->byteSink()) {
    app.out.flush();
    // A piece the sink did not take whole fails the stream, as a refused
    // formatted write does, and nothing after it is tried.
    forEach([&](std::string_view piece) {
      if (app.out && !gate->passBytes(piece)) app.out.setstate(std::ios::badbit);
    });
    app.out.flush();
    return;
  }
  base::OutputGate clean;
  std::string text;
  forEach([&](std::string_view piece) {
    text.clear();
    clean.feed(piece, text);
    app.out << text;
  });
  text.clear();
  clean.finish(text);
  app.out << text;
}

}  // namespace

void writeContent(App& app, const base::ByteQueue& content) {
  writeEach(app, [&](auto&& each) { content.forEachBlock(each); });
}

void writeContent(App& app, std::string_view content) {
  writeEach(app, [&](auto&& each) { each(content); });
}

}  // namespace tarvik::cli
