# nb_layer_guard(<targets...>): the layer rule as a fact of the build. The
# targets (logic and handlers) compile with a folder of stand-ins ahead of
# the project root: one for every store, Redis and Redis-cache header
# (service/reldb, service/redisdb, service/cache; the query option, a value,
# and the data gateway, an interface logic implements, stay open). A
# stand-in stops the compile unless the include comes through a data-access
# header (internal/app/model/model/m_store.h opens the way for the headers of
# that folder) or the source is still on the allow-list of
# scripts/layer_allow.txt; then it includes the real header.
function(nb_layer_guard)
  set(guard ${PROJECT_BINARY_DIR}/layer_guard)
  set(allow_file ${PROJECT_SOURCE_DIR}/scripts/layer_allow.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${allow_file})
  file(STRINGS ${allow_file} allow REGEX "^[^#]")
  set(open_headers ${allow})
  list(FILTER open_headers INCLUDE REGEX "\\.h$")
  if(open_headers)
    # A listed header would open the store to every source including it.
    message(STATUS "Layer guard off: logic headers still on the allow-list: ${open_headers}")
    return()
  endif()
  file(GLOB_RECURSE headers RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/service/reldb/*.h ${PROJECT_SOURCE_DIR}/service/redisdb/*.h
       ${PROJECT_SOURCE_DIR}/service/cache/*.h)
  list(FILTER headers EXCLUDE REGEX "^service/(reldb/query_option|cache/gateway)\\.h$")
  foreach(h IN LISTS headers)
    # Written only when the text changes, so a configure rebuilds nothing.
    file(CONFIGURE OUTPUT ${guard}/${h} @ONLY CONTENT
"// Stand-in made by cmake/LayerGuard.cmake: logic and handlers reach the
// store and Redis through data access only.
#if !defined(NB_DATA_ACCESS) && !defined(NB_LAYER_EXEMPT)
#error \"@h@ is a store or Redis header: logic and handlers reach the store and Redis through data access (internal/app/model/model)\"
#endif
#include_next \"@h@\"
")
  endforeach()
  foreach(t IN LISTS ARGN)
    target_include_directories(${t} BEFORE PRIVATE ${guard})
  endforeach()
  foreach(f IN LISTS allow)
    if(f MATCHES "\\.cpp$")
      set_property(SOURCE ${PROJECT_SOURCE_DIR}/${f} APPEND PROPERTY COMPILE_DEFINITIONS NB_LAYER_EXEMPT)
    endif()
  endforeach()
endfunction()
