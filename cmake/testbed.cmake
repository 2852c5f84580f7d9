# Test bed: 32-bit Linux code under qemu-i386.

# Windows promises code only a 4-byte aligned stack, and the game calls on
# such stacks; mingw's compiler assumes no more and realigns where it needs
# to. The test bed's code assumes the same, so that modules, stand-ins and
# tests run on the game's stacks as the product does.
add_compile_options(-mincoming-stack-boundary=2)

find_package(Threads REQUIRED)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# googletest's own sources are not held to our warning level.
foreach(gt gtest gtest_main gmock gmock_main)
  if(TARGET ${gt})
    target_compile_options(${gt} PRIVATE -Wno-error)
  endif()
endforeach()
include(GoogleTest)

set(CORVELLE_MODULE_DIR "${CMAKE_BINARY_DIR}/modules")

add_subdirectory(testbed)

# Module code as the test bed builds it: position independent, hidden by
# default like a DLL's symbols, linked against the one stand-in Windows.
function(corvelle_module_objects target)
  add_library(${target} OBJECT ${ARGN})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${target} PUBLIC standin_windows)
endfunction()

function(corvelle_testbed_plugin target file_name objects)
  add_library(${target} MODULE $<TARGET_OBJECTS:${objects}>)
  string(REGEX MATCH "\\.[^.]+$" suffix "${file_name}")
  string(REGEX REPLACE "\\.[^.]+$" "" base "${file_name}")
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${base}" SUFFIX "${suffix}"
    LIBRARY_OUTPUT_DIRECTORY "${CORVELLE_MODULE_DIR}")
  target_link_libraries(${target} PRIVATE standin_windows)
endfunction()

corvelle_module_objects(freshcoat_code ${FRESHCOAT_SOURCES})
corvelle_testbed_plugin(Freshcoat Freshcoat.asi freshcoat_code)
corvelle_module_objects(bindery_code ${BINDERY_SOURCES})
corvelle_testbed_plugin(Bindery Bindery.asi bindery_code)
corvelle_module_objects(farsight_code ${FARSIGHT_SOURCES})
corvelle_testbed_plugin(Farsight Farsight.asi farsight_code)
corvelle_module_objects(stainward_code ${STAINWARD_SOURCES})
corvelle_testbed_plugin(Stainward Stainward.dll stainward_code)
corvelle_module_objects(faultbox_code ${FAULTBOX_SOURCES})
corvelle_testbed_plugin(Faultbox Faultbox.asi faultbox_code)

# The game-build checker as the test bed builds it: plain 32-bit Linux code,
# run under qemu-i386 like the tests. It reads files only, so it needs no
# stand-in.
if(CHECKER_SOURCES)
  add_library(checker_code STATIC ${CHECKER_SOURCES})
  target_compile_definitions(checker_code PUBLIC CORVELLE_VERSION="${CORVELLE_VERSION}")
endif()
if(EXISTS ${CHECKER_MAIN} AND TARGET checker_code)
  add_executable(corvelle-check ${CHECKER_MAIN})
  target_link_libraries(corvelle-check PRIVATE checker_code)
endif()

add_subdirectory(tests)
