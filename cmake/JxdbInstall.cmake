include(CMakePackageConfigHelpers)

# The installed libjxdb finds libjxdb_common beside it by itself: a C host of <jxdb/c.h> calls
# nothing of the common library, so a linker that drops unused libraries (--as-needed) leaves it
# out of the host, whose run path then serves libjxdb alone.
if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
  set_target_properties(jxdb PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

install(TARGETS jxdb_common jxdb EXPORT jxdbTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(FILES ${PROJECT_SOURCE_DIR}/jxdb.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/jxdb)
# The C interface: one header, <jxdb/c.h>; the rest of capi/ is the library's own.
install(FILES ${PROJECT_SOURCE_DIR}/capi/c.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/jxdb)
# The public headers keep their folders (database/offline/ among them), as our own code includes
# them; the backends and the private headers stay behind.
foreach(dir common database treedatabase)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/jxdb/${dir}
          FILES_MATCHING PATTERN "*.h"
          PATTERN "posix" EXCLUDE PATTERN "win32" EXCLUDE
          PATTERN "FaultInjection.h" EXCLUDE PATTERN "Utf8.h" EXCLUDE
          PATTERN "LentMaker.h" EXCLUDE)
endforeach()

install(EXPORT jxdbTargets NAMESPACE jxdb:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/jxdb)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/jxdbConfig.cmake.in
  ${PROJECT_BINARY_DIR}/jxdbConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/jxdb)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/jxdbConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/jxdbConfig.cmake ${PROJECT_BINARY_DIR}/jxdbConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/jxdb)

# The pkg-config file finds its prefix from its own place, so an installed tree can move.
file(RELATIVE_PATH JXDB_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${PROJECT_SOURCE_DIR}/cmake/jxdb.pc.in ${PROJECT_BINARY_DIR}/jxdb.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/jxdb.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
