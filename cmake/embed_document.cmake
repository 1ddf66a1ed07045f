# Writes a header holding one text file as a constant, so the binary serves it
# without reading the file at run time. The bytes go in as a character array:
# a string literal that long is beyond what the standard asks compilers to
# take (clang's -Woverlength-strings).
#   cmake -DINPUT=... -DOUTPUT=... -DNAME=... -DNAMESPACE=... -P embed_document.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}" "#pragma once\n#include <string_view>\nnamespace ${NAMESPACE} {\n"
     "inline constexpr char ${NAME}Bytes[${size} + 1] = {${bytes}'\\0'};\n"
     "inline constexpr std::string_view ${NAME}(${NAME}Bytes, ${size});\n}\n")
