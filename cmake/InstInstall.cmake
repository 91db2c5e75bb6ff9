# What `cmake --install` lays out: versioned shared libraries, their public
# headers, a pkg-config file per library, and the exerciser.

include(GNUInstallDirs)

# Installed programs find the libraries through the loader's own search path;
# no build-tree RPATH may reach the installed copies.
set(CMAKE_SKIP_INSTALL_RPATH ON)

# The pkg-config files name every path relative to their own folder, so one tree
# serves any --prefix, DESTDIR staging, or a copy moved elsewhere.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    message(FATAL_ERROR "CMAKE_INSTALL_${dir} must be relative to the prefix for the pkg-config files")
  endif()
endforeach()
file(RELATIVE_PATH INST_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" INST_PC_TO_PREFIX "${INST_PC_TO_PREFIX}")

# inst_install_library(name DESCRIPTION text [REQUIRES pc...] [LIBS_PRIVATE flags...])
# Gives the shared library `name` its soname (lib<name>.so.<major>), installs it
# with its links, and installs <name>.pc. REQUIRES names the pkg-config packages
# whose libraries resolve the symbols `name` leaves to the loading process, so a
# program linking `name` links them too; LIBS_PRIVATE are the library's own
# dependencies, needed only for static linking.
function(inst_install_library name)
  cmake_parse_arguments(L "" "DESCRIPTION" "REQUIRES;LIBS_PRIVATE" ${ARGN})
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(INST_PC_NAME ${name})
  set(INST_PC_DESCRIPTION "${L_DESCRIPTION}")
  list(JOIN L_REQUIRES " " INST_PC_REQUIRES)
  list(JOIN L_LIBS_PRIVATE " " INST_PC_LIBS_PRIVATE)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
