# Writes a C++ source holding every file under ROOT as bytes, sorted by relative path,
# behind zorvane::web::build_dir_files(). Run with cmake -DROOT=... -DOUTPUT=... -P.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)

set(out "// Generated from ui/ at build time; do not edit.\n")
string(APPEND out "#include \"web/build_dir.h\"\n\nnamespace zorvane::web {\nnamespace {\n")
set(table "")
set(index 0)
foreach(f IN LISTS files)
  file(READ "${ROOT}/${f}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # Every byte as a \xNN escape: no following character can extend one.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND out "constexpr char kFile${index}[] =\n    \"${escaped}\";\n")
  string(APPEND table "    {\"${f}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND out "constexpr EmbeddedFile kFiles[] = {\n${table}};\n}  // namespace\n\n")
string(APPEND out "std::span<const EmbeddedFile> build_dir_files() { return kFiles; }\n\n")
string(APPEND out "}  // namespace zorvane::web\n")

file(WRITE "${OUTPUT}.tmp" "${out}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
