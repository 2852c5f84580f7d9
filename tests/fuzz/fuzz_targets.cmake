# Builds every fuzz target of target_list.cmake in one of two ways, as the
# includer sets CORVELLE_FUZZ_ENGINE:
# - "libfuzzer" (the clang fuzzing build): programs fuzz_<name>, with the
#   plug-in's code instrumented for coverage; scripts/run-fuzz.sh runs them.
# - "replay" (the test bed, GCC): programs replay_<name> that run each input
#   once, and a ctest per target over its corpus.
# Both put the target, the plug-in's code and the stand-in Windows under ASan
# and UBSan; the stand-in gets no coverage, so the fuzzer steers by the
# plug-in's branches alone.
set(CORVELLE_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
file(GLOB CORVELLE_FUZZ_SUPPORT CONFIGURE_DEPENDS ${CORVELLE_FUZZ_DIR}/support/*.cpp)

if(CORVELLE_FUZZ_ENGINE STREQUAL "libfuzzer")
  set(fuzz_prefix fuzz)
  set(fuzz_sanitize -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  set(fuzz_coverage -fsanitize=fuzzer-no-link)
  set(fuzz_link -fsanitize=fuzzer,address,undefined)
  set(fuzz_driver "")
elseif(CORVELLE_FUZZ_ENGINE STREQUAL "replay")
  set(fuzz_prefix replay)
  set(fuzz_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all)
  set(fuzz_coverage "")
  set(fuzz_link -fsanitize=address,undefined)
  set(fuzz_driver ${CORVELLE_FUZZ_DIR}/replay/replay_main.cpp)
else()
  message(FATAL_ERROR "CORVELLE_FUZZ_ENGINE must be libfuzzer or replay")
endif()
# 64-bit file offsets: 32-bit readdir fails on large-inode file systems.
set(fuzz_options -O1 -g -fno-omit-frame-pointer -D_FILE_OFFSET_BITS=64 ${fuzz_sanitize})
# Under qemu the sanitizers need room below 3 GiB, and LeakSanitizer's
# thread cannot start (it would spin for ever).
set(CORVELLE_FUZZ_ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0" "QEMU_RESERVED_VA=0xc0000000"
  "UBSAN_OPTIONS=print_stacktrace=1")

file(GLOB fuzz_standin_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/testbed/win/*.cpp)
add_library(${fuzz_prefix}_standin_windows STATIC ${fuzz_standin_sources})
target_compile_options(${fuzz_prefix}_standin_windows PRIVATE ${fuzz_options})
target_link_libraries(${fuzz_prefix}_standin_windows PUBLIC Threads::Threads ${CMAKE_DL_LIBS})

# One sanitized copy of a code group's objects, made the first time a target
# asks for it: freshcoat, bindery, farsight (each with the stand-in Windows)
# or checker (plain C++).
function(corvelle_fuzz_code group)
  set(library ${fuzz_prefix}_code_${group})
  if(TARGET ${library})
    return()
  endif()
  string(TOUPPER ${group} upper)
  if(NOT ${upper}_SOURCES)
    message(FATAL_ERROR "fuzz code group ${group} has no sources")
  endif()
  add_library(${library} OBJECT ${${upper}_SOURCES})
  target_compile_options(${library} PRIVATE ${fuzz_options} ${fuzz_coverage})
  if(group STREQUAL "checker")
    target_compile_definitions(${library} PUBLIC CORVELLE_VERSION="${CORVELLE_VERSION}")
  else()
    target_link_libraries(${library} PUBLIC ${fuzz_prefix}_standin_windows)
  endif()
endfunction()

set(CORVELLE_FUZZ_NAMES "")
function(corvelle_fuzz_target name group)
  corvelle_fuzz_code(${group})
  set(program ${fuzz_prefix}_${name})
  add_executable(${program} ${CORVELLE_FUZZ_DIR}/${name}.cpp ${CORVELLE_FUZZ_SUPPORT} ${fuzz_driver})
  target_compile_options(${program} PRIVATE ${fuzz_options} ${fuzz_coverage})
  target_link_libraries(${program} PRIVATE ${fuzz_prefix}_code_${group})
  target_link_options(${program} PRIVATE ${fuzz_link})
  target_compile_definitions(${program} PRIVATE CORVELLE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(fuzz_prefix STREQUAL "replay")
    add_test(NAME fuzz_replay.${name}
      COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${program}> ${CORVELLE_FUZZ_DIR}/corpus/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES ENVIRONMENT "${CORVELLE_FUZZ_ENVIRONMENT}")
  endif()
  set(CORVELLE_FUZZ_NAMES ${CORVELLE_FUZZ_NAMES} ${name} PARENT_SCOPE)
endfunction()

include(${CORVELLE_FUZZ_DIR}/target_list.cmake)

if(fuzz_prefix STREQUAL "fuzz")
  # The run script reads which targets there are from here.
  string(REPLACE ";" "\n" fuzz_names_text "${CORVELLE_FUZZ_NAMES}")
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${fuzz_names_text}\n")
endif()
