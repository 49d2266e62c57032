# Writes OUTPUT, a source file in which FUNCTION returns FILES of ROOT. See ostrel_embed.

string(REGEX MATCH "^(.*)::([^:]+)$" _ "${FUNCTION}")
file(WRITE "${OUTPUT}" "#include \"base/embedded_file.h\"\n\nnamespace ${CMAKE_MATCH_1} {\n\n"
     "std::span<const ostrel::EmbeddedFile> ${CMAKE_MATCH_2}() {\n"
     "  static constexpr ostrel::EmbeddedFile kFiles[] = {\n")

list(SORT FILES)
foreach(path IN LISTS FILES)
  file(SIZE "${ROOT}/${path}" size)
  file(READ "${ROOT}/${path}" hex HEX)
  string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
  file(APPEND "${OUTPUT}" "    {\"${path}\", {\"${escaped}\", ${size}}},\n")
endforeach()

file(APPEND "${OUTPUT}" "  };\n  return kFiles;\n}\n\n}\n")
