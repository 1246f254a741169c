// A shared library opened when a feature first needs it instead of when
// the program starts. Every library linked to the executable is loaded and
// relocated before main(), whatever the command, so the big ones only some
// commands use (the HTTP client, the chart renderer, with their dozens of
// dependencies) are opened this way: a command that never makes a request
// or a chart never pays for them.
#pragma once

#include <string>

#include "base/error.h"

namespace tarvik::base {

class SharedLibrary {
 public:
  // Opens the library by its versioned file name ("libcurl.so.4"), with
  // every symbol bound now; the handle stays open for the process's life.
  [[nodiscard]] static Result<SharedLibrary> open(const char* soname);

  // Sets `fn` to the function `name` of the library.
  template <class Fn>
  [[nodiscard]] Status bind(Fn*& fn, const char* name) const {
    auto address = symbol(name);
    if (!address) return fail(address.error());
    fn = reinterpret_cast<Fn*>(*address);
    return {};
  }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  [[nodiscard]] Result<void*> symbol(const char* name) const;

  void* handle_;
  std::string soname_;
};

}  // namespace tarvik::base
