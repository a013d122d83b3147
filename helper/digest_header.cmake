# cmake -DINPUT=<file> -DOUTPUT=<header> -P digest_header.cmake
# Writes a header that defines TALVANE_ALLOWED_CORE_DIGEST as the SHA-256 of
# INPUT in lowercase hex. The header is only replaced when the digest changed,
# so an unchanged core does not rebuild its users.
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "digest_header.cmake needs INPUT and OUTPUT")
endif()
file(SHA256 "${INPUT}" digest)
string(TOLOWER "${digest}" digest)
set(text "// Generated from ${INPUT}; do not edit.\n#pragma once\n#define TALVANE_ALLOWED_CORE_DIGEST \"${digest}\"\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
