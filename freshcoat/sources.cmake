# Sources of the Freshcoat plug-in (subsystems 1 to 7), shared by both builds.
set(FRESHCOAT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/core/entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/installer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/installer_steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/startup_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/message_sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/diagnostics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/import_hooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/code_patches.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/vtable_hooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/pe_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/crash_install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/crash_dump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/crash_handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/crash_guard.cpp
)
# Platform and timing, input, frame pacing, render, audio and the start-up profiler: every source of their
# directories.
file(GLOB FRESHCOAT_FEATURE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/platform/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pacing/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profiler/*.cpp)
list(APPEND FRESHCOAT_SOURCES ${FRESHCOAT_FEATURE_SOURCES})
