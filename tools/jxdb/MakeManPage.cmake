# Writes the tool's man page with help2man: the page from `jxdb --help` and `--version`, and a
# COMMANDS section from each command's own --help. Run as
#   cmake -DTOOL=path/to/jxdb -DHELP2MAN=path/to/help2man -DOUTPUT=jxdb.1 -P MakeManPage.cmake

execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE help RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed")
endif()

# The command names: the first word of each line of the list that follows "Subcommands:".
string(REGEX REPLACE ".*\nSubcommands:\n" "" list "${help}")
string(REPLACE "\n" ";" lines "${list}")
set(include "[COMMANDS]\n")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^  ([a-z]+) ")
    continue()
  endif()
  set(command ${CMAKE_MATCH_1})
  execute_process(COMMAND ${TOOL} ${command} --help OUTPUT_VARIABLE text RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${command} --help failed")
  endif()
  # roff: a backslash is \e, and a line starting with a dot or a quote is no request.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(APPEND include ".SS ${command}\n.nf\n${text}.fi\n")
endforeach()
string(APPEND include "[SEE ALSO]\nThe project's docs/tool.md describes every command, the exit codes and the schema of the "
  "tool's files.\n")
file(WRITE ${OUTPUT}.include "${include}")

execute_process(COMMAND ${HELP2MAN} --no-info --section 1
  --name "look inside jxdb database files, check and repair them, keep a tree in one"
  --include ${OUTPUT}.include --output ${OUTPUT} ${TOOL} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man failed")
endif()
