# Run by ctest before it runs the tests (see qv_discover_suites in qv.cmake): lists the test
# binary's suites and writes one ctest test per suite into SUITES_FILE, which ctest then reads.
# A suite runs in one process: a test binary's start (dynamic linking, the sanitizers' set-up)
# took as long as most single tests, and most suites hold several.
#
# A test whose name matches ALONE (the tests of the one shared sound server, which the test
# command selects by name and runs one at a time) stays a ctest test of its own, named
# Suite.Test, and its suite's process leaves it out.
#
# Inputs (set by the include file): BINARY, WORKING_DIR, SUITES_FILE, LABEL, TIMEOUT, ALONE.

execute_process(
  COMMAND "${BINARY}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE rc
  TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${BINARY} failed (${rc}):\n${listing}${listing_errors}")
endif()

set(script "")
# COST orders a first run, before ctest has timings of its own: the larger suites start first.
function(add_one name filter limit cost)
  string(APPEND script
    "add_test([==[${name}]==] [==[${BINARY}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==] "
    "LABELS [==[${LABEL}]==] TIMEOUT ${limit} COST ${cost} SKIP_RETURN_CODE 77)\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(count 0)
set(alone "")
macro(flush_suite)
  if(NOT suite STREQUAL "")
    set(filter "${suite}.*")
    if(alone)
      string(JOIN ":${suite}." excluded ${alone})
      string(APPEND filter ":-${suite}.${excluded}")
    endif()
    foreach(test IN LISTS alone)
      add_one("${suite}.${test}" "${suite}.${test}" ${TIMEOUT} 1)
    endforeach()
    if(count GREATER 0)
      # Each test of a suite may take TIMEOUT seconds; a suite gets that much per test, within
      # reason.
      math(EXPR limit "${TIMEOUT} + 60 * (${count} - 1)")
      if(limit GREATER 1800)
        set(limit 1800)
      endif()
      add_one("${suite}" "${filter}" ${limit} ${count})
    endif()
  endif()
endmacro()
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with "." (typed suites add "  # TypeParam =
  # ..."); test lines are indented. Disabled suites and tests never run.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    flush_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(count 0)
    set(alone "")
    if(suite MATCHES "(^|/)DISABLED_")
      set(suite "")
    endif()
  elseif(line MATCHES "^  ([^ ]+)")
    set(test "${CMAKE_MATCH_1}")
    if(test MATCHES "^DISABLED_")
      # never runs
    elseif(NOT ALONE STREQUAL "" AND "${suite}.${test}" MATCHES "${ALONE}" AND
           NOT suite MATCHES "${ALONE}")
      list(APPEND alone "${test}")
    else()
      math(EXPR count "${count} + 1")
    endif()
  endif()
endforeach()
flush_suite()
file(WRITE "${SUITES_FILE}" "${script}")
