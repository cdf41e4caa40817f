include(CMakePackageConfigHelpers)

set(VARNEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/varnel)

install(TARGETS varnel EXPORT varnel-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/varnel)
install(EXPORT varnel-targets NAMESPACE varnel:: DESTINATION ${VARNEL_CMAKE_DIR})

configure_package_config_file(cmake/varnelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/varnelConfig.cmake
  INSTALL_DESTINATION ${VARNEL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/varnelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/varnelConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/varnelConfigVersion.cmake
  DESTINATION ${VARNEL_CMAKE_DIR})

list(TRANSFORM VARNEL_PUBLIC_DEFINITIONS PREPEND "-D" OUTPUT_VARIABLE VARNEL_PC_DEFINITIONS)
list(JOIN VARNEL_PC_DEFINITIONS " " VARNEL_PC_CFLAGS)
# Relative, so that the file stays right under any install prefix.
file(RELATIVE_PATH VARNEL_PC_TO_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
configure_file(cmake/varnel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/varnel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/varnel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
