# Run after a test program is linked: lists its cases and writes one CTest
# test per suite, or per run of at most CHUNK cases of a larger suite.
#
# Starting a test program costs more than most of its cases: it loads and
# relocates the hundred-odd libraries FFmpeg brings, and under the sanitizers
# maps their shadow and scans them for leaks at exit. One process per suite
# keeps a suite's cases together, as they are written to run, and pays that
# cost a few hundred times instead of once per case.
#
# Arguments (-D): EXE, PROGRAM (its name, which starts each test's: two
# programs may hold suites of one name), OUT (the CTest file to write),
# WORKDIR, LABEL, CHUNK (cases per test at most), TIMEOUT (seconds a test).
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  TIMEOUT 120
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${result}):\n${listing}")
endif()

set(script "")
set(suite "")
set(names "")
set(count 0)
set(part 0)
set(parts_of_suite 0)

# Writes the cases gathered so far as one test.
macro(flush_chunk last)
  if(count GREATER 0)
    if(part EQUAL 0 AND ${last})
      set(test_name "${PROGRAM}:${suite}")
      set(filter "${suite}.*")
    else()
      math(EXPR shown "${part} + 1")
      set(test_name "${PROGRAM}:${suite}/part${shown}")
      list(JOIN names ":" filter)
    endif()
    string(APPEND script
      "add_test([==[${test_name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${test_name}]==] PROPERTIES LABELS ${LABEL} TIMEOUT ${TIMEOUT} "
      "WORKING_DIRECTORY [==[${WORKDIR}]==])\n")
    math(EXPR part "${part} + 1")
    set(names "")
    set(count 0)
  endif()
endmacro()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A case line is indented; anything after "#" is GoogleTest's comment
  # (the parameter or type), not part of the name.
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^[^ ].*\\.$")
    flush_chunk(TRUE)
    string(REGEX REPLACE "\\.$" "" suite "${line}")
    set(part 0)
  elseif(line MATCHES "^  +([^ ]+)$")
    if(count EQUAL CHUNK)
      flush_chunk(FALSE)
    endif()
    list(APPEND names "${suite}.${CMAKE_MATCH_1}")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
flush_chunk(TRUE)

file(WRITE "${OUT}" "${script}")
