# Run after an end-to-end test program links (cmake -P): lists its tests and
# writes the ctest entries. A test on a server store (postgres, mariadb,
# mysql) runs in one entry with the other tests of its suite on that store,
# so that a suite which lets its tests share one running core starts it
# once; every other test has an entry of its own, named as
# gtest_discover_tests names it.
#
#   -D PROG=<test program> -D OUT=<ctest file> -D PROPS=<KEY|VALUE|...> -D TIMEOUT=<s per test>

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${PROG}" --gtest_list_tests RESULT_VARIABLE rc OUTPUT_VARIABLE listed ERROR_VARIABLE err
                TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROG} --gtest_list_tests failed (${rc}): ${err}")
endif()

string(REPLACE "|" " " PROPS "${PROPS}")
set(shared_stores postgres mariadb mysql)
set(out "")
set(groups "")
string(REPLACE ";" "\\;" listed "${listed}")
string(REPLACE "\n" ";" lines "${listed}")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    continue()
  endif()
  if(NOT line MATCHES "^  ([^ ]+)")
    continue()
  endif()
  set(test "${CMAKE_MATCH_1}")
  set(param "")
  if(line MATCHES "# GetParam\\(\\) = \"([a-z]+)\"$")
    set(param "${CMAKE_MATCH_1}")
  endif()
  if(param IN_LIST shared_stores AND test MATCHES "/([^/]+)$")
    # one entry per suite and store: Dialects/RowsHttp/"postgres"
    set(index "${CMAKE_MATCH_1}")
    set(group "${suite}/\"${param}\"")
    string(MAKE_C_IDENTIFIER "${group}" key)
    if(NOT key IN_LIST groups)
      list(APPEND groups "${key}")
      set(name_${key} "${group}")
      set(filter_${key} "${suite}.*/${index}")
      set(count_${key} 0)
    endif()
    math(EXPR count_${key} "${count_${key}} + 1")
    continue()
  endif()
  set(name "${suite}.${test}")
  if(NOT param STREQUAL "" AND test MATCHES "^(.*)/[0-9]+$")
    set(name "${suite}.${CMAKE_MATCH_1}/\"${param}\"")
  endif()
  string(APPEND out "add_test([=[${name}]=] \"${PROG}\" [=[--gtest_filter=${suite}.${test}]=])\n")
  string(APPEND out "set_tests_properties([=[${name}]=] PROPERTIES TIMEOUT ${TIMEOUT} ${PROPS})\n")
endforeach()
foreach(key IN LISTS groups)
  math(EXPR limit "${TIMEOUT} * ${count_${key}}")
  string(APPEND out "add_test([=[${name_${key}}]=] \"${PROG}\" [=[--gtest_filter=${filter_${key}}]=])\n")
  string(APPEND out "set_tests_properties([=[${name_${key}}]=] PROPERTIES TIMEOUT ${limit} ${PROPS})\n")
endforeach()
file(WRITE "${OUT}" "${out}")
