# Fuzzing build (clang): the libFuzzer targets and nothing else.
find_package(Threads REQUIRED)
# noipa and noclone tell GCC how to keep a frame; clang has no such
# transformations to stop and would only warn.
add_compile_options(-Wno-unknown-attributes)
set(CORVELLE_FUZZ_ENGINE libfuzzer)
include(${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_targets.cmake)
