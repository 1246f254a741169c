/*
 * Opens the C library by its soname, binds a symbol to a typed function pointer and calls it, then
 * checks that a missing library and a missing symbol are named in the error.
 */
#include "base/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tarvik::base {
namespace {

TEST(SharedLibraryTest, BindsAFunctionOfALibrary) {
  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().message();
  decltype(&std::strlen) length = nullptr;
  ASSERT_TRUE(libc->bind(length, "strlen"));
  EXPECT_EQ(length("four"), 4u);
}

TEST(SharedLibraryTest, AMissingLibraryOrSymbolIsNamed) {
  auto missing = SharedLibrary::open("libtarvik-missing.so.0");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("cannot load libtarvik-missing.so.0: "))
      << missing.error().message();

  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc);
  void (*nothing)() = nullptr;
  auto st = libc->bind(nothing, "tarvik_no_such_function");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot load libc.so.6: no symbol tarvik_no_such_function");
  // A failed bind leaves the caller's pointer as it was.
  EXPECT_EQ(nothing, nullptr);
}

}  // namespace
}  // namespace tarvik::base
