# Writes OUTPUT, a C++ source holding the bytes of INPUT as the launcher image.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from the launcher program; do not edit.\n"
  "extern \"C\" {\n"
  "alignas(16) extern const char qv_launcher_image_start[] = {${bytes}};\n"
  "extern const char* const qv_launcher_image_end_pointer;\n"
  "const char* const qv_launcher_image_end_pointer = qv_launcher_image_start + sizeof qv_launcher_image_start;\n"
  "}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
