// A 1 MiB bracketed paste: decoded into one key by the key decoder alone,
// and read from a pseudo-terminal and decoded, beside `cat` of the same
// bytes through a pseudo-terminal. Prints the figures and never fails.
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tui/key.h"

namespace {

using namespace tarvik::tui;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPasteBytes = 1 << 20;
constexpr int kRuns = 5;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string paste() {
  std::string text = "\x1b[200~";
  for (std::size_t i = 0; text.size() < kPasteBytes + 6; ++i)
    text += (i % 80 == 79) ? '\r' : static_cast<char>('a' + i % 26);
  return text + "\x1b[201~";
}

// Reads from `fd` until `total` bytes came (or the other side closed),
// handing each read to `take`.
template <class F>
std::size_t drain(int fd, std::size_t total, F&& take) {
  std::size_t got = 0;
  char buf[16384];
  while (got < total) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    take(std::string_view(buf, static_cast<std::size_t>(n)));
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// A pseudo-terminal pair in raw mode, so bytes pass as they are.
bool openRawPty(int& master, int& slave) {
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  return ::tcsetattr(slave, TCSANOW, &raw) == 0;
}

bool decoderAlone(const std::string& text) {
  KeyDecoder d;
  std::size_t keys = 0, runes = 0;
  for (std::size_t at = 0; at < text.size(); at += 16384) {
    for (const Key& k : d.feed(std::string_view(text).substr(at, 16384))) {
      ++keys;
      runes = k.runes.size();
    }
  }
  return keys == 1 && runes == text.size() - 12;
}

// The paste typed into a raw pseudo-terminal and decoded on the other side.
bool ptyDecode(const std::string& text) {
  int master = -1, slave = -1;
  if (!openRawPty(master, slave)) return false;
  std::thread writer([&] {
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(master, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  KeyDecoder d;
  std::size_t keys = 0;
  drain(slave, text.size(), [&](std::string_view chunk) { keys += d.feed(chunk).size(); });
  writer.join();
  ::close(master);
  ::close(slave);
  return keys == 1;
}

// `cat file` writing into a raw pseudo-terminal, read on the other side.
bool ptyCat(const std::string& path, std::size_t size) {
  int master = -1, slave = -1;
  if (!openRawPty(master, slave)) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, STDOUT_FILENO);
    ::execlp("cat", "cat", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(slave);
  std::size_t got = drain(master, size, [](std::string_view) {});
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  return got == size;
}

template <class F>
void report(const char* what, F&& run) {
  double best = 1e9;
  bool ok = true;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    ok = run() && ok;
    best = std::min(best, ms(Clock::now() - start));
  }
  fmt::print("{:<32} {:8.2f} ms  {:8.0f} MB/s{}\n", what, best, kPasteBytes / 1e6 / (best / 1e3),
             ok ? "" : "  (FAILED)");
}

}  // namespace

int main() {
  const std::string text = paste();
  char path[] = "/tmp/tarvik-tui-keys-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return 0;
  ::close(fd);
  fmt::print("1 MiB bracketed paste, best of {}\n", kRuns);
  report("decoder alone (16 KiB reads)", [&] { return decoderAlone(text); });
  report("pty write + read + decode", [&] { return ptyDecode(text); });
  report("cat through a pty", [&] { return ptyCat(path, text.size()); });
  ::unlink(path);
}
