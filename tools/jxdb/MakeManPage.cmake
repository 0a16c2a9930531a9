# Writes the tool's man page with help2man: the page from `jxdb --help` and `--version`, and a
# COMMANDS section from each command's own --help. Run as
#   cmake -DTOOL=path/to/jxdb -DHELP2MAN=path/to/help2man -DOUTPUT=jxdb.1 -DDOCDIR=/usr/share/doc/jxdb \
#         -P MakeManPage.cmake
# (DOCDIR: where docs/tool.md is installed).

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
# roff lines: .TP with the command line, then what it does.
string(APPEND include "[EXAMPLES]\n"
  ".TP\n\\fBjxdb import notes.jxdb ~/notes\\fR\nReads a directory tree into the database "
  "(made when missing): folders, files, links, modes and times.\n"
  ".TP\n\\fBjxdb ls notes.jxdb \\-R \\-l\\fR\nShows the tree with sizes and times.\n"
  ".TP\n\\fBjxdb get notes.jxdb letters/2024/hello.txt\\fR\nWrites an item's value to "
  "standard output.\n"
  ".TP\n\\fBjxdb find notes.jxdb \\-\\-type f \\-\\-size +1M \\-\\-mtime \\-7\\fR\n"
  "Lists the items larger than a megabyte changed in the last week.\n"
  ".TP\n\\fBjxdb export notes.jxdb \\- | tar \\-tvf \\-\\fR\nWrites the tree as a POSIX "
  "tar stream; \\fBtar \\-cf \\- DIR | jxdb import notes.jxdb \\-\\fR reads one.\n"
  ".TP\n\\fBjxdb dump \\-\\-text notes.jxdb | jxdb load copy.jxdb\\fR\nWrites the tree as "
  "text (folders, items, contents, modes, times, links) and makes a new database of it; "
  "\\fBjxdb dump \\-\\-text notes.jxdb \\-o notes.txt\\fR keeps the text in a file.\n"
  ".TP\n\\fBjxdb check notes.jxdb && jxdb repair notes.jxdb\\fR\nChecks the store and the "
  "tree, and mends what a check found.\n"
  ".TP\n\\fBjxdb mv notes.jxdb drafts/a.txt letters/b.txt\\fR\nMoves an item into another "
  "folder under a new name.\n")
string(APPEND include "[SEE ALSO]\n${DOCDIR}/tool.md describes every command, the exit codes "
  "and the schema of the tool's files.\n")
file(WRITE ${OUTPUT}.include "${include}")

execute_process(COMMAND ${HELP2MAN} --no-info --section 1
  --name "look inside jxdb database files, check and repair them, keep a tree in one"
  --include ${OUTPUT}.include --output ${OUTPUT} ${TOOL} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man failed")
endif()
