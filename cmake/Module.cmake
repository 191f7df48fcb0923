# Unity builds: the sources of a library are compiled in batches of
# NB_UNITY_BATCH files, one compiler run per batch, so the headers they share
# are parsed and their inline code instantiated and instrumented once per
# batch instead of once per file. 0 compiles file by file. A file that cannot
# share a batch (it defines a file-scope name another file of the library
# defines too) is listed with SKIP_UNITY_BUILD_INCLUSION beside its library.
# Test executables compile file by file: their helpers share names.
#
# NB_FAST_BUILD adds precompiled headers to every library and test
# executable: the build for a machine without a compiler cache
# (`NB_FAST_BUILD=ON bash .ci/run`). A precompiled header names its
# checkout's paths and is rebuilt in each one, so it is off by default.
option(NB_FAST_BUILD "Precompiled headers in every library (for a machine without a compiler cache)" OFF)
set(NB_UNITY_BATCH 8 CACHE STRING "Sources per unity batch (0: no unity build)")
set(NB_TEST_UNITY_BATCH 8 CACHE STRING "Test sources per unity batch (0: no unity build)")

# Common standard and project headers, precompiled for the libraries above
# the kit (they change rarely; a change to one rebuilds the whole library).
if(NB_FAST_BUILD)
  set(nb_std_pch <algorithm> <chrono> <functional> <map> <memory> <optional> <set> <string> <string_view>
      <vector> <expected> <variant>)
  set(nb_layer_pch ${nb_std_pch} errors/errors.h json/json.h logger/logger.h)
else()
  set(nb_std_pch "")
  set(nb_layer_pch "")
endif()

# Without NB_FAST_BUILD the libraries share one precompiled header of the
# standard library and the test executables one of it with GoogleTest. They
# hold system headers only, so the compiler cache can hand a header made in
# one checkout to another (scripts/compiler_launcher.sh), and every source
# that uses it hits the cache there too.
set(nb_pch_std_headers <algorithm> <chrono> <filesystem> <functional> <map> <memory> <optional> <regex> <set>
    <string> <string_view> <thread> <vector> <expected> <variant>)
if(NOT NB_FAST_BUILD)
  add_library(nb_pch_std OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(nb_pch_std PRIVATE Threads::Threads)
  target_precompile_headers(nb_pch_std PRIVATE ${nb_pch_std_headers})
  if(NB_BUILD_TESTS)
    add_library(nb_pch_test OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(nb_pch_test PRIVATE GTest::gmock Threads::Threads)
    target_precompile_headers(nb_pch_test PRIVATE ${nb_pch_std_headers} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# nb_module(<target> [DIR <folder> | DIRS <folders...>] DEPS <libs...> [PCH <headers...>]
#           [TEST_DEPS <libs...>] [TEST_PCH <headers...>] [EXCLUDE <regex...>]
#           [SRC_EXCLUDE <regex...>] [NO_TESTS] [UNITY <batch size>])
# One static library from every .cpp under DIR or DIRS (default: the current
# folder; tests excluded), and one test executable from every *_test.cpp
# beside them (none with NO_TESTS: a library whose tests another target's
# executable compiles). SRC_EXCLUDE leaves files out of the library only.
# New files need no CMake change: the globs pick them up at the next
# configure. PCH names the heavy headers most sources of the library include;
# NB_FAST_BUILD precompiles them, for the test executable too. UNITY overrides
# NB_UNITY_BATCH for this library.
function(nb_module target)
  cmake_parse_arguments(M "NO_TESTS" "DIR;UNITY" "DIRS;DEPS;PCH;TEST_DEPS;TEST_PCH;EXCLUDE;SRC_EXCLUDE" ${ARGN})
  if(NOT DEFINED M_UNITY)
    set(M_UNITY ${NB_UNITY_BATCH})
  endif()
  if(NOT M_DIRS)
    if(NOT M_DIR)
      set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    set(M_DIRS ${M_DIR})
  endif()
  # Headers are named from the project root, as the sources include them.
  list(TRANSFORM M_PCH PREPEND ${PROJECT_SOURCE_DIR}/ REGEX "^[^</]")
  list(TRANSFORM M_TEST_PCH PREPEND ${PROJECT_SOURCE_DIR}/ REGEX "^[^</]")
  set(srcs "")
  set(tests "")
  foreach(dir IN LISTS M_DIRS)
    file(GLOB_RECURSE dir_srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    file(GLOB_RECURSE dir_tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    list(APPEND srcs ${dir_srcs})
    list(APPEND tests ${dir_tests})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  foreach(ex IN LISTS M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
    list(FILTER tests EXCLUDE REGEX "${ex}")
  endforeach()
  foreach(ex IN LISTS M_SRC_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_link_libraries(${target} PUBLIC ${M_DEPS})
    if(NOT NB_FAST_BUILD)
      target_precompile_headers(${target} REUSE_FROM nb_pch_std)
    elseif(M_PCH)
      target_precompile_headers(${target} PRIVATE ${M_PCH})
    endif()
    nb_unity(${target} ${M_UNITY})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  if(NB_BUILD_TESTS AND tests AND NOT M_NO_TESTS)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(NB_FAST_BUILD)
      target_precompile_headers(${target}_test PRIVATE ${M_PCH} ${M_TEST_PCH} <gtest/gtest.h>)
    else()
      target_precompile_headers(${target}_test REUSE_FROM nb_pch_test)
    endif()
    nb_unity(${target}_test ${NB_TEST_UNITY_BATCH})
    nb_gtest_suites(${target}_test PROPERTIES ENVIRONMENT "NB_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# nb_unity(<target> <batch size>): a unity build of the target's sources in
# batches of that size (0: none). The batches are written by us rather than
# by CMake's UNITY_BUILD: they include their sources by paths relative to the
# batch file, so two checkouts (and a CI clone) produce byte-identical batch
# files and share the compiler cache's entries. A source with options of its
# own, a generated one, or one marked SKIP_UNITY_BUILD_INCLUSION compiles on
# its own. The batches are made once the folder's CMakeLists.txt has been
# read, so properties set after the target still count.
function(nb_unity target batch)
  if(batch GREATER 0)
    # (a deferred call reads its arguments when it runs: pass them as text)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL nb_unity_batches [[${target}]] [[${batch}]])")
    # A batch includes its sources, so g++ takes their anonymous-namespace
    # types for a header's.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(nb_unity_batches target batch)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  set(kept "")
  set(pool "")
  foreach(src IN LISTS srcs)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${src_dir} NORMALIZE OUTPUT_VARIABLE abs)
    get_source_file_property(skip ${abs} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated ${abs} GENERATED)
    get_source_file_property(opts ${abs} COMPILE_OPTIONS)
    get_source_file_property(defs ${abs} COMPILE_DEFINITIONS)
    if(NOT abs MATCHES "\\.cpp$" OR skip OR generated OR opts OR defs)
      list(APPEND kept ${src})
    else()
      list(APPEND pool ${abs})
    endif()
  endforeach()
  list(SORT pool)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  set(batches "")
  set(body "")
  set(n 0)
  set(i 0)
  list(LENGTH pool left)
  foreach(abs IN LISTS pool)
    file(RELATIVE_PATH rel ${dir} ${abs})
    string(APPEND body "#include \"${rel}\"\n")
    math(EXPR n "${n} + 1")
    math(EXPR left "${left} - 1")
    if(n EQUAL batch OR left EQUAL 0)
      set(out ${dir}/batch_${i}.cpp)
      # written only when its text changes, so a configure rebuilds nothing
      file(CONFIGURE OUTPUT ${out} CONTENT "${body}" @ONLY)
      list(APPEND batches ${out})
      set(body "")
      set(n 0)
      math(EXPR i "${i} + 1")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
endfunction()

# nb_gtest_suites(<test executable> [PROPERTIES <ctest properties...>])
# One ctest entry per test suite of the executable, named as the suite (so
# `ctest -R RedisCluster` selects it) and run as `exe --gtest_filter=Suite.*`:
# a process start is paid once per suite, not once per test case. The suites
# are listed after each link into <exe>_suites.cmake, which ctest reads.
function(nb_gtest_suites exe)
  cmake_parse_arguments(S "" "" "PROPERTIES" ${ARGN})
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_include.cmake)
  add_custom_command(TARGET ${exe} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${exe}> -D OUT=${suites_file} -D LIST=${exe}_SUITES
            -P ${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake
    VERBATIM)
  set(props "")
  foreach(p IN LISTS S_PROPERTIES)
    string(APPEND props " [==[${p}]==]")
  endforeach()
  set(apply "")
  if(props)
    set(apply "  if(${exe}_SUITES)\n    set_tests_properties(\${${exe}_SUITES} PROPERTIES${props})\n  endif()\n")
  endif()
  file(WRITE ${include_file}
"if(EXISTS [==[${suites_file}]==])
  include([==[${suites_file}]==])
${apply}else()
  add_test(${exe}_NOT_BUILT ${exe}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# nb_protos(<target> ROOT <import root> PROTOS <files relative to the current folder...>)
# gRPC messages and stubs generated at configure time into the build tree
# (never committed). A .proto registered as <dir>/x.proto below the import
# root yields gen/<dir>/x.pb.h and gen/<dir>/x.grpc.pb.h; editing a .proto
# re-runs the configure step.
function(nb_protos target)
  cmake_parse_arguments(P "" "ROOT" "PROTOS" ${ARGN})
  foreach(proto IN LISTS P_PROTOS)
    set(abs ${CMAKE_CURRENT_SOURCE_DIR}/${proto})
    file(RELATIVE_PATH rel ${P_ROOT} ${abs})
    get_filename_component(rel_dir ${rel} DIRECTORY)
    get_filename_component(stem ${rel} NAME_WE)
    set(out ${PROJECT_BINARY_DIR}/gen/${rel_dir})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abs})
    file(MAKE_DIRECTORY ${out})
    # Generated into a staging folder and copied only where the text changed:
    # a configure run then rebuilds nothing that includes the messages.
    set(stage ${PROJECT_BINARY_DIR}/gen.stage)
    file(MAKE_DIRECTORY ${stage})
    execute_process(
      COMMAND ${Protobuf_PROTOC_EXECUTABLE} -I${P_ROOT}
              --cpp_out=${stage} --grpc_out=${stage}
              --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${abs}
      RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "protoc failed on ${proto}: ${err}")
    endif()
    foreach(ext .pb.h .pb.cc .grpc.pb.h .grpc.pb.cc)
      set(rel_out ${stem}${ext})
      if(rel_dir)
        set(rel_out ${rel_dir}/${stem}${ext})
      endif()
      file(COPY_FILE ${stage}/${rel_out} ${PROJECT_BINARY_DIR}/gen/${rel_out} ONLY_IF_DIFFERENT)
    endforeach()
    nb_grpc_methods(${abs} ${out}/${stem}_methods.inc)
    set(gen_srcs ${out}/${stem}.pb.cc ${out}/${stem}.grpc.pb.cc)
    # The generated messages and stubs are the generator's code, not ours:
    # no warnings, and no sanitizer instrumentation (their calls into the
    # instrumented code are checked there).
    set(gen_options -w)
    if(NB_SANITIZE)
      list(APPEND gen_options -fno-sanitize=all)
    endif()
    set_source_files_properties(${gen_srcs} PROPERTIES COMPILE_OPTIONS "${gen_options}" SKIP_PRECOMPILE_HEADERS ON)
    target_sources(${target} PRIVATE ${gen_srcs})
  endforeach()
endfunction()

# nb_grpc_methods(<proto> <out>): the method table of the proto's services,
# so that a server registers each declared method without a hand-kept list.
# One line per service and method, in the proto's order:
#   NB_GRPC_SERVICE(<package>, <Service>)
#   NB_GRPC_UNARY(<package>, <Service>, <Method>)   (also _CLIENT_STREAM, _SERVER_STREAM, _BIDI_STREAM)
# A file with no service yields an empty table.
function(nb_grpc_methods proto out)
  file(STRINGS ${proto} lines)
  set(pkg "")
  set(svc "")
  get_filename_component(name ${proto} NAME)
  set(body "// Generated from ${name} at configure time; do not edit.\n")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*package[ \t]+([A-Za-z0-9_.]+)[ \t]*;")
      set(pkg ${CMAKE_MATCH_1})
    elseif(line MATCHES "^[ \t]*service[ \t]+([A-Za-z0-9_]+)")
      set(svc ${CMAKE_MATCH_1})
      string(APPEND body "NB_GRPC_SERVICE(${pkg}, ${svc})\n")
    elseif(line MATCHES "^[ \t]*rpc[ \t]+([A-Za-z0-9_]+)[ \t]*\\(([^)]*)\\)[ \t]*returns[ \t]*\\(([^)]*)\\)")
      set(method ${CMAKE_MATCH_1})
      set(in "${CMAKE_MATCH_2}")
      set(back "${CMAKE_MATCH_3}")
      set(kind UNARY)
      if(in MATCHES "^[ \t]*stream[ \t]" AND back MATCHES "^[ \t]*stream[ \t]")
        set(kind BIDI_STREAM)
      elseif(in MATCHES "^[ \t]*stream[ \t]")
        set(kind CLIENT_STREAM)
      elseif(back MATCHES "^[ \t]*stream[ \t]")
        set(kind SERVER_STREAM)
      endif()
      string(APPEND body "NB_GRPC_${kind}(${pkg}, ${svc}, ${method})\n")
    endif()
  endforeach()
  file(WRITE ${out}.new "${body}")
  file(COPY_FILE ${out}.new ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.new)
endfunction()
