# What `cmake --install` puts in place, and the Debian packages cpack makes of it:
# the runtime part (library with its soname, programs) and the development part
# (header, unversioned link, pkg-config file, CMake package).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOVIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tovix)
set(TOVIX_PROGRAMS tovix_cli tovix-sim tovix-adapter tovix-keys)

# Installed programs find the installed library next to them, wherever the
# prefix is; the build tree's paths are never installed.
set_target_properties(${TOVIX_PROGRAMS} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

install(TARGETS tovix EXPORT tovixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS ${TOVIX_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/tovix.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The Python package, where Debian's python3 looks for packages under /usr:
# the Debian package makes "import tovix" work system-wide.
set(TOVIX_PYTHON_DIR lib/python3/dist-packages CACHE STRING "Python package folder under the prefix")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/tovix DESTINATION ${TOVIX_PYTHON_DIR} COMPONENT runtime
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

# cpack -G DEB: packages tovix (library and programs) and tovix-dev.
set(CPACK_PACKAGE_NAME tovix)
set(CPACK_PACKAGE_VENDOR "libtovix developers")
set(CPACK_PACKAGE_CONTACT "libtovix developers <tovix@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control of a signal multiplexer over serial, UDP or a network adapter")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tovix)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME tovix-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "tovix (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "libtovix shared library, the tovix, tovix-sim, tovix-adapter and tovix-keys programs and the Python package")
set(CPACK_COMPONENT_DEV_DESCRIPTION "libtovix header, pkg-config file and CMake package")
include(CPack)
