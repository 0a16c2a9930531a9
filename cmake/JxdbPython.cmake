# Picks the interpreter of the Python module before FindPython3 runs: the one given in
# Python3_EXECUTABLE, else, when the tests are built, the first python3 on the path that can run
# pytest (an interpreter from a version manager may stand before the system's, without pytest),
# else whichever FindPython3 finds.
function(jxdb_pick_python)
  if(DEFINED Python3_EXECUTABLE OR NOT JXDB_BUILD_TESTS OR WIN32)
    return()
  endif()
  string(REPLACE ":" ";" dirs "$ENV{PATH}")
  foreach(dir IN LISTS dirs)
    if(NOT EXISTS "${dir}/python3")
      continue()
    endif()
    execute_process(COMMAND "${dir}/python3" -c "import pytest" RESULT_VARIABLE rc
      OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(Python3_EXECUTABLE "${dir}/python3" CACHE FILEPATH
        "The Python interpreter the module is built for and tested with")
      return()
    endif()
  endforeach()
endfunction()
