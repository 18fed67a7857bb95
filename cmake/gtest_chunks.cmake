# Run after a test program is linked: lists its cases and writes one CTest
# test per run of neighbouring suites of at most CHUNK cases in all, or per
# run of at most CHUNK cases of a larger suite.
#
# Starting a test program costs more than most of its cases: it loads and
# relocates the hundred-odd libraries FFmpeg brings, and under the sanitizers
# maps their shadow and scans them for leaks at exit. One process per few suites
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

macro(add_one name filter)
  string(APPEND script
    "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS ${LABEL} TIMEOUT ${TIMEOUT} "
    "WORKING_DIRECTORY [==[${WORKDIR}]==])\n")
endmacro()

# Small suites next to each other share a process, up to CHUNK cases: most
# suites hold a few cases that take less time than the program's start.
set(pack_suites "")
set(pack_count 0)
macro(flush_pack)
  list(LENGTH pack_suites n)
  if(n GREATER 0)
    list(GET pack_suites 0 first)
    list(GET pack_suites -1 last)
    if(n EQUAL 1)
      set(name "${PROGRAM}:${first}")
    else()
      set(name "${PROGRAM}:${first}..${last}")
    endif()
    set(filters "")
    foreach(s IN LISTS pack_suites)
      list(APPEND filters "${s}.*")
    endforeach()
    list(JOIN filters ":" filter)
    add_one("${name}" "${filter}")
    set(pack_suites "")
    set(pack_count 0)
  endif()
endmacro()

# A suite's cases, gathered while the listing is read.
set(suite "")
set(names "")
set(count 0)
macro(end_suite)
  if(count GREATER CHUNK)
    # A large suite runs alone, in parts of at most CHUNK cases.
    flush_pack()
    set(part 0)
    set(chunk "")
    set(chunk_count 0)
    foreach(n IN LISTS names)
      list(APPEND chunk "${n}")
      math(EXPR chunk_count "${chunk_count} + 1")
      if(chunk_count EQUAL CHUNK)
        math(EXPR part "${part} + 1")
        list(JOIN chunk ":" filter)
        add_one("${PROGRAM}:${suite}/part${part}" "${filter}")
        set(chunk "")
        set(chunk_count 0)
      endif()
    endforeach()
    if(chunk_count GREATER 0)
      math(EXPR part "${part} + 1")
      list(JOIN chunk ":" filter)
      add_one("${PROGRAM}:${suite}/part${part}" "${filter}")
    endif()
  elseif(count GREATER 0)
    math(EXPR total "${pack_count} + ${count}")
    if(total GREATER CHUNK)
      flush_pack()
    endif()
    list(APPEND pack_suites "${suite}")
    math(EXPR pack_count "${pack_count} + ${count}")
  endif()
  set(names "")
  set(count 0)
endmacro()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A case line is indented; anything after "#" is GoogleTest's comment
  # (the parameter or type), not part of the name.
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^[^ ].*\\.$")
    end_suite()
    string(REGEX REPLACE "\\.$" "" suite "${line}")
  elseif(line MATCHES "^  +([^ ]+)$")
    list(APPEND names "${suite}.${CMAKE_MATCH_1}")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
end_suite()
flush_pack()

file(WRITE "${OUT}" "${script}")
