# Turns one text file into a C++ source defining `std::string_view embedded_<name>()`,
# name being the file's base name with dots as underscores. Run with -DINPUT=... -DOUTPUT=...
get_filename_component(name ${INPUT} NAME)
string(REPLACE "." "_" name "${name}")
string(REPLACE "-" "_" name "${name}")
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," hex "${hex}")
file(WRITE ${OUTPUT}.tmp "// Generated at build time.\n#include <string_view>\n\nnamespace dumvel {\n\nstd::string_view embedded_${name}() {\n  static const char d[] = {${hex} 0};\n  return {d, sizeof d - 1};\n}\n\n}  // namespace dumvel\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
