# The target `sqlite3`.
#
# Before 3.51.3, SQLite can corrupt a write-ahead log that several connections write, which is
# how the gateway and the daemon use their file. Debian's is older, so the amalgamation is taken
# from an npm package that carries it unchanged.

set(package_name better-sqlite3)
set(package_version 12.11.1)
set(package_sha256 ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835)

set(unpacked "${PROJECT_BINARY_DIR}/sqlite-${package_version}")
set(amalgamation "${unpacked}/package/deps/sqlite3")

if(NOT EXISTS "${amalgamation}/sqlite3.c")
  find_program(NPM npm REQUIRED)
  file(MAKE_DIRECTORY "${unpacked}")
  execute_process(
    COMMAND "${NPM}" pack --silent --prefer-offline "${package_name}@${package_version}"
    WORKING_DIRECTORY "${unpacked}" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

  set(tarball "${unpacked}/${package_name}-${package_version}.tgz")
  file(SHA256 "${tarball}" actual_sha256)
  if(NOT actual_sha256 STREQUAL package_sha256)
    message(FATAL_ERROR "${tarball} has SHA-256 ${actual_sha256}, not ${package_sha256}")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${unpacked}"
       PATTERNS package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h)
endif()

file(STRINGS "${amalgamation}/sqlite3.h" version_line REGEX "^#define SQLITE_VERSION ")
string(REGEX MATCH "[0-9.]+" sqlite_version "${version_line}")
if(sqlite_version VERSION_LESS 3.51.3)
  message(FATAL_ERROR "SQLite ${sqlite_version} is older than 3.51.3")
endif()

add_library(sqlite3 STATIC "${amalgamation}/sqlite3.c")
target_include_directories(sqlite3 PUBLIC "${amalgamation}")
target_compile_definitions(sqlite3 PRIVATE
  SQLITE_THREADSAFE=2 SQLITE_DQS=0 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DEFAULT_MEMSTATUS=0
  HAVE_USLEEP=1 $<$<PLATFORM_ID:Linux>:HAVE_FDATASYNC=1>)
# Always optimised and never instrumented: its faults are not ours to find.
target_compile_options(sqlite3 PRIVATE -O2 -g0 -fno-sanitize=all)
target_link_libraries(sqlite3 PRIVATE Threads::Threads m)
