# Precompiled headers (option TARVIK_PCH): the standard library, fmt and,
# for tests and benchmarks, their frameworks, parsed once per kind of target
# and reused by every other target of that kind. The build without them
# keeps every file compiling on its own includes.
set(TARVIK_PCH_COMMON
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory>
    <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map>
    <utility> <variant> <vector> <fmt/format.h>)
set(TARVIK_PCH_library ${TARVIK_PCH_COMMON})
set(TARVIK_PCH_test ${TARVIK_PCH_COMMON} <gtest/gtest.h> <gmock/gmock.h>)
set(TARVIK_PCH_bench ${TARVIK_PCH_COMMON} <benchmark/benchmark.h>)

# tarvik_pch(<target> <library|test|bench>): the first target of a kind
# makes the header, the others reuse it (their flags are the same).
function(tarvik_pch target kind)
  if(NOT TARVIK_PCH)
    return()
  endif()
  get_property(donor GLOBAL PROPERTY TARVIK_PCH_DONOR_${kind})
  if(donor)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  else()
    target_precompile_headers(${target} PRIVATE ${TARVIK_PCH_${kind}})
    set_property(GLOBAL PROPERTY TARVIK_PCH_DONOR_${kind} ${target})
  endif()
endfunction()

# GCC 12 inlines std::string's operator+ differently once the standard
# headers come precompiled, and then reports its own copies as out of
# bounds (GCC bug 105651); the build without precompiled headers keeps the
# warnings.
if(TARVIK_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()
# A header is reused only where it was made with the same macros: every
# target compiles as threaded code (-pthread defines _REENTRANT), as those
# that link a threaded library already do.
if(TARVIK_PCH)
  add_compile_options(-pthread)
endif()
