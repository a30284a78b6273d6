# The modules the programs load only for the work that needs FFmpeg's
# libraries (the playback check of a copy, splitting AAC audio in a
# rebuild): the libraries they pull in take tens of milliseconds to load,
# which every run would pay were they linked into the programs.
#
# Modules are installed in VR_MODULE_DIR and found from the running
# program's own folder through VR_MODULE_DIR_FROM_PROGRAM; the build tree
# keeps that layout (tests/CMakeLists.txt gives the test programs, one
# folder deeper, the same path).
include(GNUInstallDirs)
set(VR_MODULE_DIR "${CMAKE_INSTALL_LIBDIR}/quorvel-video-repair")
file(RELATIVE_PATH VR_MODULE_DIR_FROM_PROGRAM "${CMAKE_INSTALL_FULL_BINDIR}"
     "${CMAKE_INSTALL_FULL_LIBDIR}/quorvel-video-repair")

# vr_add_module(TARGET FILE_NAME SOURCES...): a module named FILE_NAME plus
# the platform's suffix, built into the build tree's module folder and
# installed with the others. Only the functions it marks for export are seen.
function(vr_add_module target file_name)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${file_name}
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/${VR_MODULE_DIR}")
  install(TARGETS ${target} LIBRARY DESTINATION "${VR_MODULE_DIR}")
endfunction()
