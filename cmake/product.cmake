# Product build: each plug-in is a PE32 DLL with the C++ runtime linked in
# statically, so the player needs nothing beyond system DLLs.

function(corvelle_plugin target file_name)
  add_library(${target} MODULE ${ARGN})
  string(REGEX MATCH "\\.[^.]+$" suffix "${file_name}")
  string(REGEX REPLACE "\\.[^.]+$" "" base "${file_name}")
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "${base}"
    SUFFIX "${suffix}"
    LIBRARY_OUTPUT_DIRECTORY "${CORVELLE_DIST_DIR}"
    RUNTIME_OUTPUT_DIRECTORY "${CORVELLE_DIST_DIR}")
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--kill-at -s)
endfunction()

corvelle_plugin(Freshcoat Freshcoat.asi ${FRESHCOAT_SOURCES})
# Freshcoat starts from its library entry and exports nothing.
target_link_options(Freshcoat PRIVATE -Wl,--exclude-all-symbols)

# The other four start from InitializeASI, their one export.
corvelle_plugin(Bindery Bindery.asi ${BINDERY_SOURCES})
corvelle_plugin(Farsight Farsight.asi ${FARSIGHT_SOURCES})
corvelle_plugin(Stainward Stainward.dll ${STAINWARD_SOURCES})
corvelle_plugin(Faultbox Faultbox.asi ${FAULTBOX_SOURCES})

# The game-build checker: a console program that needs only system DLLs.
if(EXISTS ${CHECKER_MAIN})
  add_executable(corvelle-check ${CHECKER_SOURCES} ${CHECKER_MAIN})
  target_compile_definitions(corvelle-check PRIVATE CORVELLE_VERSION="${CORVELLE_VERSION}")
  set_target_properties(corvelle-check PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CORVELLE_DIST_DIR}")
  target_link_options(corvelle-check PRIVATE -static -static-libgcc -static-libstdc++ -s)
endif()
