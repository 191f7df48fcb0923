# cmake -D IN=<text file> [-D IN2=<text file>] -D OUT=<.cpp> -D NAME=<C++ name> -P EmbedText.cmake
# Writes OUT defining `extern const char NAME[]` (a qualified name) holding the
# bytes of IN, then those of IN2 when given, each ending in a line break.
set(content "")
foreach(f IN ITEMS ${IN} ${IN2})
  file(READ "${f}" part)
  string(APPEND content "${part}\n")
endforeach()
string(FIND "${content}" ")nbtext\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string delimiter )nbtext\"")
endif()
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${NAME}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\nnamespace ${CMAKE_MATCH_1} {\nextern const char ${CMAKE_MATCH_2}[];\nconst char ${CMAKE_MATCH_2}[] = R\"nbtext(${content})nbtext\";\n}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
