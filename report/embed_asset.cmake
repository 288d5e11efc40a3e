# Turns one file into a C++ header holding its bytes, so that the program
# needs no files beside it. Run as:
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<identifier> -P embed_asset.cmake
# Every byte is written as a \xNN escape, so no content (quotes, backslashes,
# a raw-string delimiter, non-ASCII text) can end the literal early.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
# 32 bytes (128 characters of escapes) per line.
string(REGEX REPLACE "(................................................................................................................................)"
       "\\1\"\n    \"" escaped "${escaped}")
get_filename_component(source_name "${INPUT}" NAME)
set(content "// Generated from report/${source_name} at build time; edit that file.
#pragma once

#include <string_view>

namespace quav::embedded {
inline constexpr char k${NAME}Bytes[] =
    \"${escaped}\";
inline constexpr std::string_view k${NAME}{k${NAME}Bytes, ${byte_count}};
}  // namespace quav::embedded
")
file(WRITE "${OUTPUT}" "${content}")
