# cmake -DINPUT=file.json -DOUTPUT=file.cpp -DSYMBOL=name -DNAMESPACE=ns -P embed_json.cmake
# Writes a C++ source that holds the file's bytes as one raw string literal,
# so a data file is compiled into the program (GCC 12 has no #embed).
file(READ "${INPUT}" content)
set(delimiter "dumvel_json")
string(FIND "${content}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n"
  "namespace ${NAMESPACE} {\n"
  "extern const std::string_view ${SYMBOL};\n"
  "const std::string_view ${SYMBOL} = R\"${delimiter}(${content})${delimiter}\";\n"
  "}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
