# Writes the completion scripts a program prints with `completion <shell>`.
#   cmake -DPROGRAM=<path> -DNAME=<name> -DFOLDER=<folder> -P completions.cmake
# Gives <folder>/<name> (bash), <folder>/_<name> (zsh), <folder>/<name>.fish.
foreach(shell_file IN ITEMS "bash:${NAME}" "zsh:_${NAME}" "fish:${NAME}.fish")
  string(REPLACE ":" ";" parts "${shell_file}")
  list(GET parts 0 shell)
  list(GET parts 1 file)
  file(MAKE_DIRECTORY "${FOLDER}")
  execute_process(COMMAND "${PROGRAM}" completion "${shell}"
                  OUTPUT_FILE "${FOLDER}/${file}.new"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} completion ${shell} failed: ${status}")
  endif()
  file(RENAME "${FOLDER}/${file}.new" "${FOLDER}/${file}")
endforeach()
