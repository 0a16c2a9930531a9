# MinGW builds: the programs and DLLs land in one directory together with the runtime DLLs they
# import (see cmake/mingw-i686.cmake for why libgcc stays shared), so that Windows and Wine find
# them without a PATH; the runtime DLLs are installed beside ours.
if(NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endif()

set(JXDB_MINGW_RUNTIME_DLLS)
foreach(dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} knows no runtime DLL ${dll}")
  endif()
  list(APPEND JXDB_MINGW_RUNTIME_DLLS ${path})
endforeach()
file(COPY ${JXDB_MINGW_RUNTIME_DLLS} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
install(FILES ${JXDB_MINGW_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})

# The DLLs are jxdb.dll and jxdb_common.dll, as Windows names them; the import libraries keep
# the MinGW form libjxdb.dll.a.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
