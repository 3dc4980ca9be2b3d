# Install rules: headers, both shared objects with their SONAMEs, vok-convert,
# the Python package, a CMake package (find_package(vok_native) with the
# imported targets vok::native and vok::formats), pkg-config files, the
# license (MIT) and the examples.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(vok_native PROPERTIES EXPORT_NAME native)
set_target_properties(vok_formats PROPERTIES EXPORT_NAME formats)
install(TARGETS vok_native vok_formats EXPORT vok_native_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/vok_native.h
              ${PROJECT_SOURCE_DIR}/formats/include/vok_formats.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(VOK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vok_native)
install(EXPORT vok_native_targets NAMESPACE vok:: FILE vok_nativeTargets.cmake
        DESTINATION ${VOK_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vok_nativeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vok_nativeConfig.cmake INSTALL_DESTINATION ${VOK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vok_nativeConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vok_nativeConfig.cmake
              ${PROJECT_BINARY_DIR}/vok_nativeConfigVersion.cmake
        DESTINATION ${VOK_CMAKE_DIR})

# pkg-config files locate the prefix from their own directory, so an
# installed tree stays usable when moved or installed with --prefix.
file(RELATIVE_PATH VOK_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" VOK_PC_TO_PREFIX "${VOK_PC_TO_PREFIX}")
foreach(pc vok_native vok_formats)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The Python package finds the libraries three levels up:
# <prefix>/<libdir>/vok_native/python/vok_native -> <prefix>/<libdir>.
# pyproject.toml beside it lets pip install it from the installed tree too.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/vok_native
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/vok_native/python
        PATTERN __pycache__ EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/python/pyproject.toml ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/vok_native/python)

# The license and the examples (a C program and a C++ host, with a CMake
# project that builds them against this installed tree).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
              ${PROJECT_SOURCE_DIR}/examples/next_token.c
              ${PROJECT_SOURCE_DIR}/examples/decode_host.cpp
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
