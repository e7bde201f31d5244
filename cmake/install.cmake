# What `cmake --install` puts in place, in four components that match the
# Debian packages (debian/): runtime (the library with its soname), tools (the
# programs and their manual pages), dev (header, unversioned link, pkg-config
# file, CMake package, libtovix(3)) and python (the Python package).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOVIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tovix)
set(TOVIX_PROGRAMS tovix_cli tovix-sim tovix-adapter tovix-keys)

# Installed programs find the installed library next to them, wherever the
# prefix is; the build tree's paths are never installed. A library in one of
# the system's own folders (/usr/lib/<multiarch>) needs no search path.
list(FIND CMAKE_C_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" libdir_is_system)
if(libdir_is_system EQUAL -1)
  set_target_properties(${TOVIX_PROGRAMS} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()

install(TARGETS tovix EXPORT tovixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS ${TOVIX_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/include/tovix.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The Python package, where Debian's python3 looks for packages under /usr:
# the package python3-tovix makes "import tovix" work system-wide.
set(TOVIX_PYTHON_DIR lib/python3/dist-packages CACHE STRING "Python package folder under the prefix")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/tovix DESTINATION ${TOVIX_PYTHON_DIR} COMPONENT python
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)

# pkg-config: the prefix is found from the .pc file's own place, so the file
# stays right when a package installs the tree under another prefix.
file(RELATIVE_PATH PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCDIR "${PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tovix.pc.in ${PROJECT_BINARY_DIR}/tovix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tovix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(EXPORT tovixTargets NAMESPACE tovix:: DESTINATION ${TOVIX_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tovixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tovixConfig.cmake INSTALL_DESTINATION ${TOVIX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tovixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tovixConfig.cmake ${PROJECT_BINARY_DIR}/tovixConfigVersion.cmake
  DESTINATION ${TOVIX_CMAKE_DIR} COMPONENT dev)
