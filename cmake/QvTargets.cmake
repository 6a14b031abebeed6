# Helpers that keep every area's CMakeLists short and alike.

# The precompiled header is built once and reused by every target.
add_library(qv_pch STATIC ${CMAKE_SOURCE_DIR}/src/pch/pch.cpp)
target_link_libraries(qv_pch PUBLIC qv_build_flags)
target_precompile_headers(qv_pch PRIVATE ${CMAKE_SOURCE_DIR}/src/pch/pch.h)

function(qv_use_pch target)
  target_precompile_headers(${target} REUSE_FROM qv_pch)
endfunction()

# qv_order_text(<target>): the functions named in cmake/text-order.txt come
# first in the executable's code, in that order. Start-up and a transfer
# touch a little code in each of many places, and every first touch of a page
# maps the pages around it too; placed together, that code fills a few pages
# instead. The list is a hint: names it lacks or that no longer exist only
# cost memory. scripts/text-order writes it.
function(qv_order_text target)
  if(QV_LLD)
    set(list ${CMAKE_SOURCE_DIR}/cmake/text-order.txt)
    target_link_options(${target} PRIVATE -Wl,--symbol-ordering-file=${list} -Wl,--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list})
  endif()
endfunction()

# Test code is compiled without optimisation, unlike the product it tests: it
# runs briefly, and its compile time is half the build (a quarter less than
# at -O1). Its precompiled header adds GoogleTest; a precompiled header only
# serves translation units compiled with its own optimisation level.
set(QV_TEST_OPTIMIZATION $<$<NOT:$<CONFIG:Debug>>:-O0>)
function(qv_use_test_pch target)
  target_compile_options(${target} PRIVATE ${QV_TEST_OPTIMIZATION})
  target_precompile_headers(${target} REUSE_FROM qv_test_pch)
endfunction()

# qv_library(<name> SOURCES ... DEPS ...): one static library of an area.
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC qv_build_flags ${ARG_DEPS})
  qv_use_pch(${name})
  # An area's files share the JSON and decoding templates they instantiate:
  # compiled a few at a time, each instantiation is compiled once per batch
  # instead of once per file.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# qv_test(<area> SOURCES ... DEPS ... [LABELS ...]): one test binary per area,
# registered with ctest under the area's label.
function(qv_test area)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  set(target test_${area})
  add_executable(${target} ${ARG_SOURCES} $<TARGET_OBJECTS:qv_test_main>)
  target_link_libraries(${target} PRIVATE qv_build_flags qv_test_support qv_logging ${ARG_DEPS} GTest::gtest GTest::gmock)
  qv_use_test_pch(${target})
  # A test binary's files share their headers and GoogleTest's templates:
  # compiled together they cost a third of their separate compiles.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  # Each test binary links the whole product, whose debug information would
  # make it five times larger and slower to write; a failed check still names
  # its file and line. The sanitizer build keeps it for its reports.
  if(NOT QV_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--strip-debug)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_test(NAME ${area} COMMAND ${target} --gtest_brief=1)
  set_tests_properties(${area} PROPERTIES LABELS "${area};${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QV_TEST_BINARY_DIR=${CMAKE_BINARY_DIR};QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# qv_headers_of(<target> <scope> <imported library>): the library's headers
# and compile options without linking it, for a library opened on first use
# (platform/lazy_library.h).
# The values are read here, as pkg-config's imported targets are only seen in
# the folder that found them.
function(qv_headers_of target scope library)
  get_target_property(directories ${library} INTERFACE_INCLUDE_DIRECTORIES)
  if(directories)
    target_include_directories(${target} ${scope} ${directories})
  endif()
  get_target_property(options ${library} INTERFACE_COMPILE_OPTIONS)
  if(options)
    target_compile_options(${target} ${scope} ${options})
  endif()
endfunction()

# qv_area(<name>): links the area whose command bodies are the library
# qv_commands_<name> into the application; the library defines the area's
# descriptor `const AreaDescriptor& <name>_area()`.
function(qv_area name)
  set_property(GLOBAL APPEND PROPERTY QV_AREAS ${name})
endfunction()

# Writes <file>, the list of every area's descriptor, and links the areas'
# libraries into <target>. Runs once every folder has been read.
function(qv_write_area_list target file)
  get_property(areas GLOBAL PROPERTY QV_AREAS)
  list(SORT areas)
  set(declarations "")
  set(entries "")
  foreach(area IN LISTS areas)
    string(APPEND declarations "const AreaDescriptor& ${area}_area();\n")
    string(APPEND entries "      &${area}_area(),\n")
    target_link_libraries(${target} PUBLIC qv_commands_${area})
  endforeach()
  set(text "// Written by the build from the areas' qv_area lines.
#include \"app/areas.h\"

#include <algorithm>

namespace qv {

${declarations}
const std::vector<const AreaDescriptor*>& linked_areas() {
  static const std::vector<const AreaDescriptor*> areas = [] {
    std::vector<const AreaDescriptor*> list{
${entries}    };
    std::stable_sort(list.begin(), list.end(),
                     [](const AreaDescriptor* a, const AreaDescriptor* b) { return a->position < b->position; });
    return list;
  }();
  return areas;
}

}  // namespace qv
")
  # Rewritten only when it changes, so that a new configure compiles nothing.
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
endfunction()
