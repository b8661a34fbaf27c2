# qv_package(DEPS <targets…> [PRIVATE_DEPS <targets…>] [TEST_DEPS <targets…>] [TSAN]
#            [TSAN_TESTS <files…>])
#
# Declares the package in the current folder: internal/audio/echo becomes the static library
# qv_audio_echo built from every *.cpp beside this file except *_test.cpp, *_bench.cpp and
# *_fuzz.cpp. DEPS are the packages and libraries its headers expose; PRIVATE_DEPS are used only
# inside it. *_test.cpp files form one GoogleTest binary (qv_<name>_test); *_bench.cpp files one
# Google Benchmark binary (qv_<name>_bench) that the test command runs briefly. TSAN marks a
# package whose tests also run in the ThreadSanitizer build; TSAN_TESTS names the test files (in
# this folder) that do, for a package of which only some tests exercise its threads. A folder of
# the program is named after its path below cmd/quenlith-voice: startup becomes qv_program_startup.
#
# Each <x>_fuzz.cpp is a fuzz target (it defines LLVMFuzzerTestOneInput) and becomes the binary
# qv_<name>_<x>_fuzz. With QV_FUZZ (clang only) it is a libFuzzer binary; otherwise it runs the
# inputs it is given, and the test qv_<name>_<x>_fuzz_seeds runs it over its checked-in seed
# corpus, testdata/fuzz/<x>/ beside the source, so every build checks the seeds.

# Warnings are errors in the builds that run the tests, so a new warning never lands; a user's
# release build shows them and goes on, since another compiler release or optimisation level can
# warn where ours does not.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  option(QV_WERROR "treat compiler warnings in our code as errors" OFF)
else()
  option(QV_WERROR "treat compiler warnings in our code as errors" ON)
endif()
set(QV_WARNINGS -Wall -Wextra)
if(QV_WERROR)
  list(APPEND QV_WARNINGS -Werror)
endif()

set(QV_TEST_OPTIONS ${QV_WARNINGS})

# Test and benchmark binaries compile their sources in batches (CMake's unity build): the files
# of one package's tests instantiate the same GoogleTest, JSON and standard-library templates,
# and generating that code once per batch instead of once per file halves their compile time.
# Each file still keeps its own anonymous namespace, so two files of a package must not define
# the same name in one; QV_UNITY_TESTS=OFF compiles every file on its own.
option(QV_UNITY_TESTS "compile test and benchmark sources in batches" ON)
set(QV_UNITY_BATCH 8 CACHE STRING "source files per batch of a test or benchmark binary")
# Test binaries are linked as fixed-address executables: every suite runs in a process of its own,
# and a position-independent binary of this size spends a third of its start (0.7 s for the
# program's tests under AddressSanitizer) applying four million relocations.
function(qv_test_binary target)
  if(QV_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
  endif()
  target_link_options(${target} PRIVATE -no-pie)
endfunction()
# The program's own libraries compile in batches too: the sources of a package include the same
# JSON, network and toolkit headers, and a batch generates their code once. Sources that include
# the X headers (whose macros, such as None and Status, clash with other names) compile on their
# own. In a batch a class defined in a source file is no longer in the main file, so GCC's
# warning about members of file-local types (meant for headers) is turned off.
option(QV_UNITY_LIBS "compile each package's library sources in batches" ON)
function(qv_library_unity target)
  if(NOT QV_UNITY_LIBS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")  # a GCC warning; clang has no such option
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    file(STRINGS "${src}" x_includes REGEX "^#include <(X11|xcb)/")
    if(x_includes)
      set_source_files_properties("${src}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The undefined-behaviour checks cover the program's own code. Test and benchmark sources are
  # compiled with AddressSanitizer alone: the checks (above all null and alignment, on every
  # pointer use) made up a quarter of each test file's compile time and check test code only.
  list(APPEND QV_TEST_OPTIONS -fno-sanitize=undefined)
endif()
if(QV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

option(QV_FUZZ "build the fuzz targets as libFuzzer binaries (clang only)" OFF)
if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang (CC=clang-14 CXX=clang++-14)")
  endif()
  # Coverage feedback from every library the targets call into.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
add_custom_target(qv_fuzzers)

# A fuzz target outside libFuzzer: runs each input file (or every file in each input folder)
# through LLVMFuzzerTestOneInput.
if(NOT QV_FUZZ)
  add_library(qv_fuzz_seed_main OBJECT EXCLUDE_FROM_ALL
    "${CMAKE_SOURCE_DIR}/internal/testing/fuzzing/run_inputs.cpp")
  target_compile_options(qv_fuzz_seed_main PRIVATE ${QV_WARNINGS})
endif()

# The test binaries' main (GoogleTest's, telling ctest when every test it ran was skipped).
add_library(qv_gtest_main OBJECT EXCLUDE_FROM_ALL
  "${CMAKE_SOURCE_DIR}/internal/testing/gtest_main/main.cpp")
target_compile_options(qv_gtest_main PRIVATE ${QV_TEST_OPTIONS})
target_link_libraries(qv_gtest_main PUBLIC GTest::gtest)

# Registers the GoogleTest binary `target` with ctest as one test per suite, each run in a process
# of its own and labelled LABEL. The suites are listed when ctest runs, once the binary is newer
# than the last listing (cmake/qv_suites.cmake). A test whose full name matches QV_TESTS_ALONE
# but whose suite's name does not is a ctest test of its own: the test command picks the tests of
# the shared sound server by name, to run them one at a time.
set(QV_TESTS_ALONE "SoundServer")
function(qv_discover_suites target)
  cmake_parse_arguments(S "" "LABEL" "" ${ARGN})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(script "${CMAKE_SOURCE_DIR}/cmake/qv_suites.cmake")
  string(CONCAT content
    "if(EXISTS [==[$<TARGET_FILE:${target}>]==])\n"
    "  if(NOT EXISTS [==[${base}_suites.cmake]==] OR\n"
    "     NOT [==[${base}_suites.cmake]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==] OR\n"
    "     NOT [==[${base}_suites.cmake]==] IS_NEWER_THAN [==[${script}]==])\n"
    "    set(BINARY [==[$<TARGET_FILE:${target}>]==])\n"
    "    set(WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "    set(SUITES_FILE [==[${base}_suites.cmake]==])\n"
    "    set(LABEL [==[${S_LABEL}]==])\n"
    "    set(TIMEOUT 300)\n"
    "    set(ALONE [==[${QV_TESTS_ALONE}]==])\n"
    "    include([==[${script}]==])\n"
    "  endif()\n"
    "  include([==[${base}_suites.cmake]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

function(qv_package_name out)
  # The program's own folders: cmd/quenlith-voice/startup becomes qv_program_startup.
  set(program "${CMAKE_SOURCE_DIR}/cmd/quenlith-voice/")
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${program}" at)
  if(at EQUAL 0)
    file(RELATIVE_PATH rel "${program}" "${CMAKE_CURRENT_SOURCE_DIR}")
    string(REPLACE "/" "_" name "${rel}")
    set(${out} "qv_program_${name}" PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/internal" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" name "${rel}")
  set(${out} "qv_${name}" PARENT_SCOPE)
endfunction()

function(qv_package)
  cmake_parse_arguments(P "TSAN" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;TSAN_TESTS" ${ARGN})
  qv_package_name(target)

  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  set(lib_sources "")
  set(test_sources "")
  set(bench_sources "")
  set(fuzz_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources "${src}")
    elseif(src MATCHES "_bench\\.cpp$")
      list(APPEND bench_sources "${src}")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()

  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    qv_library_unity(${target})
    target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}")
    target_compile_options(${target} PRIVATE ${QV_WARNINGS})
    target_link_libraries(${target} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${target} INTERFACE ${P_DEPS} ${P_PRIVATE_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QV_ALL_PACKAGES ${target})

  set(register_tests TRUE)
  if(QV_TSAN AND P_TSAN_TESTS)
    list(TRANSFORM P_TSAN_TESTS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
    foreach(src IN LISTS P_TSAN_TESTS)
      if(NOT src IN_LIST test_sources)
        message(FATAL_ERROR "TSAN_TESTS names ${src}, which is not a test file of the package")
      endif()
    endforeach()
    set(test_sources ${P_TSAN_TESTS})
  elseif(QV_TSAN AND NOT P_TSAN)
    set(register_tests FALSE)
  endif()

  if(test_sources AND register_tests)
    add_executable(${target}_test ${test_sources})
    target_compile_options(${target}_test PRIVATE ${QV_TEST_OPTIONS})
    qv_test_binary(${target}_test)
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gtest GTest::gmock qv_gtest_main)
    set_property(GLOBAL APPEND PROPERTY QV_TEST_TARGETS ${target}_test)
    qv_discover_suites(${target}_test LABEL ${target})
  endif()

  if(NOT QV_TSAN)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(fuzz_name "${src}" NAME_WE)
      set(fuzz_target ${target}_${fuzz_name})
      add_executable(${fuzz_target} "${src}")
      target_compile_options(${fuzz_target} PRIVATE ${QV_WARNINGS})
      target_link_libraries(${fuzz_target} PRIVATE ${target} ${P_TEST_DEPS})
      add_dependencies(qv_fuzzers ${fuzz_target})
      string(REGEX REPLACE "_fuzz$" "" corpus "${fuzz_name}")
      set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${corpus}")
      if(QV_FUZZ)
        target_link_options(${fuzz_target} PRIVATE -fsanitize=fuzzer)
      else()
        target_link_libraries(${fuzz_target} PRIVATE qv_fuzz_seed_main)
        add_test(NAME ${fuzz_target}_seeds COMMAND ${fuzz_target} "${corpus}")
        set_tests_properties(${fuzz_target}_seeds PROPERTIES LABELS "fuzz" TIMEOUT 300)
      endif()
    endforeach()
  endif()

  if(bench_sources AND QV_BENCHMARKS AND NOT QV_TSAN)
    add_executable(${target}_bench ${bench_sources})
    target_compile_options(${target}_bench PRIVATE ${QV_TEST_OPTIONS})
    qv_test_binary(${target}_bench)
    target_link_libraries(${target}_bench PRIVATE ${target} ${P_TEST_DEPS} benchmark::benchmark benchmark::benchmark_main)
    # The test command runs every benchmark briefly so that they keep building and working. Some
    # run for seconds of real time, so a first run (without ctest's own timings) starts them early.
    add_test(NAME ${target}_bench COMMAND ${target}_bench --benchmark_min_time=0.01)
    set_tests_properties(${target}_bench PROPERTIES LABELS "bench" TIMEOUT 300 COST 30)
  endif()
endfunction()
