# Compiler launcher, warnings and sanitizers shared by every target.

find_program(QV_CCACHE ccache)
if(QV_CCACHE)
  # The base dir makes cached objects independent of where the clone lives;
  # the sloppiness settings let ccache serve precompiled headers.
  set(QV_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${QV_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${QV_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QV_LAUNCHER})
endif()

# Line tables and function names only: enough for backtraces and sanitizer
# reports, and a quarter of the disk and link time of full debug information.
# QV_FULL_DEBUG_INFO=ON keeps the full information for a debugging session.
if(NOT QV_FULL_DEBUG_INFO)
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
endif()

# LLVM's linker links the many test binaries in a fraction of the time of
# the default one.
find_program(QV_LLD ld.lld)
if(QV_LLD)
  add_link_options(-fuse-ld=lld)
endif()

add_library(qv_build_flags INTERFACE)
target_compile_options(qv_build_flags INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-deprecated-declarations>
  # The areas build in unity batches, where each source is included into the
  # batch's file: a type that a source defines with a member of its own
  # anonymous namespace then looks to the compiler as if a header defined it,
  # though no other translation unit ever sees it.
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
# GCC 12 reports copies inside std::string's own inlined code as out of
# bounds, overflowing, overreading or overlapping where the string is in
# bounds (a constant joined to a string, an assigned literal); later
# releases do not.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(qv_build_flags INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict>)
endif()
# The product's functions each in a section of its own, so that the link of
# an executable can place the code start-up and a transfer run side by side
# (qv_order_text). Test code, whose directories set QV_TEST_CODE, is left as
# it is: nothing orders it.
define_property(TARGET PROPERTY QV_TEST_CODE INHERITED
  BRIEF_DOCS "Test code" FULL_DOCS "Set on the test directories; their targets keep whole text sections.")
target_compile_options(qv_build_flags INTERFACE
  $<$<NOT:$<BOOL:$<TARGET_PROPERTY:QV_TEST_CODE>>>:-ffunction-sections>)
# GoogleTest's assertions expand to an if-else of their own, so a check under
# a plain `if` reads to the compiler as an ambiguous else.
target_compile_options(qv_build_flags INTERFACE
  $<$<BOOL:$<TARGET_PROPERTY:QV_TEST_CODE>>:-Wno-dangling-else>)
# The test build (scripts/test) keeps the tree free of warnings; a user's
# build does not stop on a warning a newer compiler brings.
option(QV_WERROR "Treat compiler warnings as errors" OFF)
if(QV_WERROR)
  target_compile_options(qv_build_flags INTERFACE -Werror)
endif()
target_include_directories(qv_build_flags INTERFACE ${CMAKE_SOURCE_DIR}/src)
# Every target sees the same definitions, so the one precompiled header fits all.
target_link_libraries(qv_build_flags INTERFACE fmt::fmt nlohmann_json::nlohmann_json)
target_compile_definitions(qv_build_flags INTERFACE
  QV_VERSION="${PROJECT_VERSION}")

if(QV_SANITIZE)
  target_compile_options(qv_build_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Its binaries keep their debug information for the reports' file and line,
  # compressed: uncompressed, the test binaries alone take some twenty GB.
  target_link_options(qv_build_flags INTERFACE -fsanitize=address,undefined -Wl,--compress-debug-sections=zlib)
endif()

if(QV_CCACHE)
  target_compile_options(qv_build_flags INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endif()
