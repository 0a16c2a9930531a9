# Cross-compiles for 32-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-i686):
#   cmake --preset windows && cmake --build --preset windows
# The compilers of the posix thread model: with the win32 model GoogleTest does not compile.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(JXDB_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${JXDB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${JXDB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${JXDB_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${JXDB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libstdc++ goes into every module, libgcc stays the shared libgcc_s_dw2-1.dll. The 32-bit DWARF
# unwinder finds only the frames registered with its own copy: with a static libgcc in each DLL,
# an exception raised in jxdb_common.dll ends the process as soon as it reaches a frame of
# jxdb.dll or of the host. cmake/JxdbMingwRuntime.cmake puts the runtime DLLs beside ours.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++ -shared-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libstdc++ -shared-libgcc")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libstdc++ -shared-libgcc")

# ctest runs the test programs under Wine when it is installed.
find_program(JXDB_WINE wine)
if(JXDB_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${JXDB_WINE})
endif()
