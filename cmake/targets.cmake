# The few kinds of target that the tree has. A folder is one library, with its tests beside it.

include(GoogleTest)

add_custom_target(benchmarks)
add_custom_target(fuzzers)
# Builds the tests of the gateway and its client, which CI also runs under the sanitizers.
add_custom_target(gateway_stack_tests)

# Adds every folder below this one that has a CMakeLists.txt.
function(ostrel_add_subdirectories)
  file(GLOB lists CONFIGURE_DEPENDS "*/CMakeLists.txt")
  foreach(list IN LISTS lists)
    cmake_path(GET list PARENT_PATH folder)
    add_subdirectory("${folder}")
  endforeach()
endfunction()

function(_ostrel_own_code target)
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_compile_options(${target} PRIVATE ${OSTREL_WARNINGS})
endfunction()

# ostrel_library(name [PUBLIC deps...] [PRIVATE deps...] [TEST_DEPS deps...] [EXCLUDE files...])
#
# A static library of the folder's *.cc, but for main.cc. Its *_test.cc become `name_test`.
function(ostrel_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PUBLIC;PRIVATE;TEST_DEPS;EXCLUDE")
  file(GLOB sources CONFIGURE_DEPENDS RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "*.cc")
  list(REMOVE_ITEM sources main.cc ${arg_EXCLUDE})
  set(tests ${sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")

  if(sources)
    add_library(${name} STATIC ${sources})
    _ostrel_own_code(${name})
    target_link_libraries(${name} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${arg_PUBLIC})
  endif()

  if(tests)
    ostrel_test(${name}_test SOURCES ${tests} DEPS ${name} ${arg_TEST_DEPS})
  endif()
endfunction()

# ostrel_program(name SOURCES files... DEPS deps...)
function(ostrel_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPS")
  add_executable(${name} ${arg_SOURCES})
  _ostrel_own_code(${name})
  target_link_libraries(${name} PRIVATE ${arg_DEPS})
endfunction()

# ostrel_test(name SOURCES files... DEPS deps...)
#
# Each case runs as a process of its own under ctest, labelled with the program's name. A test
# that neither lives under desktop/ nor links a desktop_* library tests the gateway or its client:
# it is also labelled "gateway_stack" and built by the target `gateway_stack_tests`.
function(ostrel_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPS")
  ostrel_program(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE test_main)

  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 300 LABELS ${name})

  cmake_path(RELATIVE_PATH CMAKE_CURRENT_SOURCE_DIR BASE_DIRECTORY "${PROJECT_SOURCE_DIR}"
             OUTPUT_VARIABLE folder)
  list(FILTER arg_DEPS INCLUDE REGEX "^desktop_")
  if(NOT folder MATCHES "^desktop(/|$)" AND NOT arg_DEPS)
    add_dependencies(gateway_stack_tests ${name})
    # The cases are only known when ctest lists them, and a list given to the discovery as a
    # property comes apart: the second label is added by a script that runs after it.
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${script}"
         "if(${name}_TESTS)\n"
         "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${name};gateway_stack\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# ostrel_benchmark(name SOURCES files... DEPS deps...)
#
# `./dev bench` runs every program named *_bench. One without a main gets Google Benchmark's.
function(ostrel_benchmark name)
  ostrel_program(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE benchmark::benchmark_main)
  add_dependencies(benchmarks ${name})
endfunction()

# ostrel_fuzzer(name SOURCES files... DEPS deps...)
#
# `./dev fuzz` runs every program named *_fuzz. Other presets only compile it, so it cannot rot.
function(ostrel_fuzzer name)
  if(OSTREL_FUZZ)
    ostrel_program(${name} ${ARGN})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${name})
  else()
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPS")
    add_library(${name} OBJECT ${arg_SOURCES})
    _ostrel_own_code(${name})
    target_link_libraries(${name} PRIVATE ${arg_DEPS})
  endif()
endfunction()

# ostrel_embed(target FUNCTION ns::Name ROOT folder FILES relative-paths...)
#
# Builds files into `target`, which declares `std::span<const EmbeddedFile> Name();`
# (base/embedded_file.h) to reach them. They come sorted by path.
function(ostrel_embed target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FUNCTION;ROOT" "FILES")
  string(MAKE_C_IDENTIFIER "${arg_FUNCTION}" stem)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${stem}.cc")
  set(script "${PROJECT_SOURCE_DIR}/cmake/embed.cmake")
  cmake_path(ABSOLUTE_PATH arg_ROOT)
  list(TRANSFORM arg_FILES PREPEND "${arg_ROOT}/" OUTPUT_VARIABLE inputs)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DFUNCTION=${arg_FUNCTION}" "-DROOT=${arg_ROOT}"
            "-DFILES=${arg_FILES}" "-DOUTPUT=${output}" -P "${script}"
    DEPENDS ${inputs} "${script}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
