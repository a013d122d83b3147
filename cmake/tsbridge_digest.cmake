# cmake -DINPUT=<file> -DOUTPUT=<header> -P tsbridge_digest.cmake
# Writes a header that defines TALVANE_TSBRIDGE_DIGEST as the SHA-256 of
# INPUT in lowercase hex, replaced only when the digest changed.
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "tsbridge_digest.cmake needs INPUT and OUTPUT")
endif()
file(SHA256 "${INPUT}" digest)
string(TOLOWER "${digest}" digest)
file(WRITE "${OUTPUT}.tmp" "// Generated; do not edit.\n#pragma once\n#define TALVANE_TSBRIDGE_DIGEST \"${digest}\"\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
