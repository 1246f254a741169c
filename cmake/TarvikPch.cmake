# Precompiled headers (option TARVIK_PCH): the standard library, fmt and,
# for tests and benchmarks, their frameworks, parsed once per kind of target
# and reused by every other target of that kind. TARVIK_TEST_PCH alone
# precompiles only the test framework's header, for the test executables
# (tarvik_test_pch). The build without either keeps every file compiling
# on its own includes; with TARVIK_TEST_PCH alone, all but the test sources.
set(TARVIK_PCH_COMMON
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory>
    <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map>
    <utility> <variant> <vector> <fmt/format.h>)
set(TARVIK_PCH_library ${TARVIK_PCH_COMMON})
set(TARVIK_PCH_test ${TARVIK_PCH_COMMON} <gtest/gtest.h> <gmock/gmock.h>)
set(TARVIK_PCH_bench ${TARVIK_PCH_COMMON} <benchmark/benchmark.h>)
# What TARVIK_TEST_PCH precompiles for the tests: only the framework's
# header, which every test source includes itself.
set(TARVIK_PCH_framework <gtest/gtest.h>)

# tarvik_pch(<target> <library|test|bench>): the first target of a kind
# makes the header, the others reuse it (their flags are the same).
function(tarvik_pch target kind)
  if(NOT TARVIK_PCH)
    return()
  endif()
  tarvik_pch_of(${target} ${kind})
endfunction()

function(tarvik_pch_of target kind)
  get_property(donor GLOBAL PROPERTY TARVIK_PCH_DONOR_${kind})
  if(donor)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  else()
    target_precompile_headers(${target} PRIVATE ${TARVIK_PCH_${kind}})
    set_property(GLOBAL PROPERTY TARVIK_PCH_DONOR_${kind} ${target})
  endif()
endfunction()

# tarvik_test_pch(<target>): a test executable's sources. With TARVIK_PCH
# they take the test kind's header. With TARVIK_TEST_PCH alone they take
# only the test framework's header, which every test source includes
# anyway: parsing it took about half of each test file's compile. The
# libraries and the test support library are left to their own includes.
function(tarvik_test_pch target)
  if(TARVIK_PCH)
    tarvik_pch_of(${target} test)
  elseif(TARVIK_TEST_PCH)
    tarvik_pch_of(${target} framework)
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
if(TARVIK_PCH OR TARVIK_TEST_PCH)
  add_compile_options(-pthread)
endif()
