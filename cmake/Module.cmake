# nb_module(<target> DEPS <libs...> [PCH <headers...>])
# One static library from every .cpp under the current folder (tests excluded),
# and one test executable from every *_test.cpp beside them. New files need no
# CMake change: the globs pick them up at the next configure.
function(nb_module target)
  cmake_parse_arguments(M "" "" "DEPS;PCH;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  foreach(ex IN LISTS M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
    list(FILTER tests EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_link_libraries(${target} PUBLIC ${M_DEPS})
    if(M_PCH)
      target_precompile_headers(${target} PRIVATE ${M_PCH})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  if(NB_BUILD_TESTS AND tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(M_PCH)
      target_precompile_headers(${target}_test PRIVATE ${M_PCH} <gtest/gtest.h>)
    else()
      target_precompile_headers(${target}_test PRIVATE <gtest/gtest.h>)
    endif()
    gtest_discover_tests(${target}_test DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "NB_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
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
    execute_process(
      COMMAND ${Protobuf_PROTOC_EXECUTABLE} -I${P_ROOT}
              --cpp_out=${PROJECT_BINARY_DIR}/gen --grpc_out=${PROJECT_BINARY_DIR}/gen
              --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${abs}
      RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "protoc failed on ${proto}: ${err}")
    endif()
    set(gen_srcs ${out}/${stem}.pb.cc ${out}/${stem}.grpc.pb.cc)
    # Generated code is not ours to keep warning-free.
    set_source_files_properties(${gen_srcs} PROPERTIES COMPILE_OPTIONS "-w")
    target_sources(${target} PRIVATE ${gen_srcs})
  endforeach()
endfunction()
