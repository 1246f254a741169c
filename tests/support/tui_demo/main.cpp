// A small program on the terminal runtime for the full-screen tests: it
// shows the window size, the last key with its kind and paste flag, two
// grid panels side by side and lines that overrun the window both ways.
// "q" quits. With --pid-file it writes its pid there first.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tui/layout.h"
#include "tui/package_styles.h"
#include "tui/program.h"

namespace {

using namespace tarvik;

class Demo : public tui::Model {
 public:
  tui::Cmd init() override { return {}; }

  tui::Cmd update(const tui::Msg& msg) override {
    if (const auto* w = msg.as<tui::WindowSizeMsg>()) {
      width_ = w->width;
      height_ = w->height;
    }
    if (const auto* k = msg.as<tui::KeyMsg>()) {
      ++keys_;
      last_ = k->key.paste ? "paste" : k->key.name();
      kind_ = static_cast<int>(k->key.kind);
      paste_ = k->key.paste;
      runes_ = k->key.runes.size();
      if (!k->key.paste && k->key.name() == "q") return tui::quit();
    }
    return {};
  }

  std::string view() override {
    std::string out = "size " + std::to_string(width_) + "x" + std::to_string(height_) + "\n";
    out += "#" + std::to_string(keys_) + " key[" + last_ + "] kind=" + std::to_string(kind_) +
           " paste=" + (paste_ ? "1" : "0") + " len=" + std::to_string(runes_) + "\n";
    const auto& s = tui::packageStyles();
    const int left = width_ / 2;
    std::string a = tui::renderPanelGrid(
        "Panel 中文", "wide 中文中文中文 ✻ and a long line that has to wrap around", left, 6,
        s.panel);
    std::string b = tui::renderFixedPanel("📖 Docs", "one\ntwo\nthree\nfour\nfive", width_ - left, 6,
                                          1, s.accent_panel);
    out += tui::joinHorizontal(tui::Align::Top, {a, b}) + "\n";
    std::string overrun;
    for (int i = 0; i < 100; ++i) overrun += "a中";
    out += s.warn.render(overrun) + "\n";
    for (int i = 0; i < height_ + 5; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
  }

 private:
  int width_ = 0, height_ = 0, keys_ = 0, kind_ = 0;
  std::string last_ = "none";
  bool paste_ = false;
  std::size_t runes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--pid-file") {
    std::string pid = std::to_string(::getpid());
    int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) return 2;
    ::close(fd);
  }
  Demo demo;
  auto st = tui::runProgram(demo);
  std::printf("ended: %s\n", st ? "ok" : st.error().message().c_str());
  return st ? 0 : 1;
}
