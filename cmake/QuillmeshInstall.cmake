# quillmesh_core is shared with the programs outside this repository: install it with
# its public headers and a package config so they can find_package(QuillmeshCore).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS quillmesh_core EXPORT QuillmeshCoreTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillmesh)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/core DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillmesh
  FILES_MATCHING PATTERN "*.hpp")
install(EXPORT QuillmeshCoreTargets NAMESPACE Quillmesh::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QuillmeshCore)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuillmeshCoreConfig.cmake.in
  ${CMAKE_BINARY_DIR}/QuillmeshCoreConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QuillmeshCore)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QuillmeshCoreConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QuillmeshCoreConfig.cmake ${CMAKE_BINARY_DIR}/QuillmeshCoreConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QuillmeshCore)
install(TARGETS watcher thumbstl thumb3mf thumbobj RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
