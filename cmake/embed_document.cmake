# Writes a header holding one text file as a constant, so the binary serves it
# without reading the file at run time.
#   cmake -DINPUT=... -DOUTPUT=... -DNAME=... -DNAMESPACE=... -P embed_document.cmake
file(READ "${INPUT}" content)
string(FIND "${content}" ")document\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )document\"")
endif()
file(WRITE "${OUTPUT}" "#pragma once\n#include <string_view>\nnamespace ${NAMESPACE} {\ninline constexpr std::string_view ${NAME} = R\"document(${content})document\";\n}\n")
