# Product build: each plug-in is a PE32 DLL with the C++ runtime linked in
# statically, so the player needs nothing beyond system DLLs.

# Two builds of one commit give the same bytes, wherever the tree and the
# build directory lie: no link time in the PE header, no source or build
# paths in the code. The build directory is named last so that it wins
# where it lies inside the source tree.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
add_link_options(-Wl,--no-insert-timestamp)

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

# Preferred load addresses, fixed: the linker's automatic one is a hash of
# the output path, so it would follow the build directory. 4 MiB apart, so
# that on a system without address randomisation none is moved by another.
function(corvelle_image_base target base)
  target_link_options(${target} PRIVATE -Wl,--image-base,${base})
endfunction()

corvelle_plugin(Freshcoat Freshcoat.asi ${FRESHCOAT_SOURCES})
# Freshcoat starts from its library entry and exports nothing.
target_link_options(Freshcoat PRIVATE -Wl,--exclude-all-symbols)

# The other four start from InitializeASI, their one export.
corvelle_plugin(Bindery Bindery.asi ${BINDERY_SOURCES})
corvelle_plugin(Farsight Farsight.asi ${FARSIGHT_SOURCES})
corvelle_plugin(Stainward Stainward.dll ${STAINWARD_SOURCES})
corvelle_plugin(Faultbox Faultbox.asi ${FAULTBOX_SOURCES})
corvelle_image_base(Freshcoat 0x66000000)
corvelle_image_base(Bindery 0x66400000)
corvelle_image_base(Farsight 0x66800000)
corvelle_image_base(Stainward 0x66C00000)
corvelle_image_base(Faultbox 0x67000000)

# The game-build checker: a console program that needs only system DLLs.
if(EXISTS ${CHECKER_MAIN})
  add_executable(corvelle-check ${CHECKER_SOURCES} ${CHECKER_MAIN})
  target_compile_definitions(corvelle-check PRIVATE CORVELLE_VERSION="${CORVELLE_VERSION}")
  set_target_properties(corvelle-check PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CORVELLE_DIST_DIR}")
  target_link_options(corvelle-check PRIVATE -static -static-libgcc -static-libstdc++ -s)
endif()
