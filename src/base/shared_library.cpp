/*
 * Loads libraries at run time through dlopen and looks up their functions, turning each failure
 * into an error Result.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

namespace tarvik::base {

namespace {

std::string loaderError() {
  // dlerror() clears its message as it returns it, so a second call would give null.
  const char* why = ::dlerror();
  return why != nullptr ? why : "unknown error";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
  // RTLD_NOW makes an unresolved function fail here, not at its first call.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail("cannot load " + std::string(soname) + ": " + loaderError());
  return SharedLibrary(handle, soname);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  // A symbol whose address is null counts as missing too.
  if (address == nullptr) {
    return fail("cannot load " + soname_ + ": no symbol " + std::string(name));
  }
  return address;
}

}  // namespace tarvik::base
