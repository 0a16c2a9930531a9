# Warnings every target of ours compiles with.
function(jxdb_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(JXDB_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()

# Hidden symbols by default: only what carries an export macro is visible. Exported functions
# are bound inside their own library too: calls between them go direct instead of through the
# PLT and may be inlined (nobody interposes them), which makes the store's hot paths measurably
# shorter.
function(jxdb_hide_symbols target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -fno-semantic-interposition)
  endif()
  if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    target_link_options(${target} PRIVATE -Wl,-Bsymbolic-functions)
  endif()
endfunction()

# Adds sources to every flavour of the library jxdb that this build defines: the shared library
# and, with the tests, the static jxdb_testing and the write-path check. database/ and
# treedatabase/ each give theirs; the targets are made in database/CMakeLists.txt.
function(jxdb_add_library_sources)
  foreach(target jxdb jxdb_testing jxdb_write_path_check)
    if(TARGET ${target})
      target_sources(${target} PRIVATE ${ARGN})
    endif()
  endforeach()
endfunction()
