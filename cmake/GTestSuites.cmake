# cmake -D EXE=<test executable> -D OUT=<file> -D LIST=<variable> -P GTestSuites.cmake
# Writes OUT for ctest: one test per suite of EXE, running only that suite,
# and LIST set to the suite names. Disabled suites are left out, as gtest
# itself leaves them out.
execute_process(COMMAND "${EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}\n${err}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
set(names "")
foreach(line IN LISTS lines)
  # Suite lines start in column one and end in "." (parameterised ones may
  # carry a "  # TypeParam = ..." comment); case lines are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_")
      continue()
    endif()
    string(APPEND content "add_test([==[${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n")
    list(APPEND names "[==[${suite}]==]")
  endif()
endforeach()
list(JOIN names " " names)
string(APPEND content "set(${LIST} ${names})\n")
file(WRITE "${OUT}.tmp" "${content}")
file(RENAME "${OUT}.tmp" "${OUT}")
