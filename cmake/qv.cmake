# qv_package(DEPS <targets…> [PRIVATE_DEPS <targets…>] [TEST_DEPS <targets…>] [TSAN])
#
# Declares the package in the current folder: internal/audio/echo becomes the static library
# qv_audio_echo built from every *.cpp beside this file except *_test.cpp and *_bench.cpp.
# DEPS are the packages and libraries its headers expose; PRIVATE_DEPS are used only inside it.
# *_test.cpp files form one GoogleTest binary (qv_<name>_test); *_bench.cpp files one Google
# Benchmark binary (qv_<name>_bench) that the test command runs briefly. TSAN marks a package
# whose tests also run in the ThreadSanitizer build.

set(QV_WARNINGS -Wall -Wextra -Werror)

if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

function(qv_package_name out)
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/internal" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" name "${rel}")
  set(${out} "qv_${name}" PARENT_SCOPE)
endfunction()

function(qv_package)
  cmake_parse_arguments(P "TSAN" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  qv_package_name(target)

  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  set(lib_sources "")
  set(test_sources "")
  set(bench_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    elseif(src MATCHES "_bench\\.cpp$")
      list(APPEND bench_sources "${src}")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()

  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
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
  if(QV_TSAN AND NOT P_TSAN)
    set(register_tests FALSE)
  endif()

  if(test_sources AND register_tests)
    add_executable(${target}_test ${test_sources})
    target_compile_options(${target}_test PRIVATE ${QV_WARNINGS})
    target_compile_definitions(${target}_test PRIVATE
      QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_NPM_DIR="${QV_NPM_DIR}")
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    set_property(GLOBAL APPEND PROPERTY QV_TEST_TARGETS ${target}_test)
    gtest_discover_tests(${target}_test
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS "${target}")
  endif()

  if(bench_sources AND QV_BENCHMARKS AND NOT QV_TSAN)
    add_executable(${target}_bench ${bench_sources})
    target_compile_options(${target}_bench PRIVATE ${QV_WARNINGS})
    target_compile_definitions(${target}_bench PRIVATE
      QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_NPM_DIR="${QV_NPM_DIR}")
    target_link_libraries(${target}_bench PRIVATE ${target} ${P_TEST_DEPS} benchmark::benchmark benchmark::benchmark_main)
    # The test command runs every benchmark briefly so that they keep building and working.
    add_test(NAME ${target}_bench COMMAND ${target}_bench --benchmark_min_time=0.01)
    set_tests_properties(${target}_bench PROPERTIES LABELS "bench" TIMEOUT 300)
  endif()
endfunction()
