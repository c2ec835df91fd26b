# Writes the manual pages of both programs, compressed as Debian wants them.
#   cmake -DGENERATOR=<vorn-manpages> -DFOLDER=<folder> -DVERSION=<v> -DDATE=<yyyy-mm-dd>
#         -DSTAMP=<file> -P manpages.cmake
# Gives <folder>/vorn/*.1.gz and <folder>/vorn-local/*.1.gz.
file(REMOVE_RECURSE "${FOLDER}/vorn" "${FOLDER}/vorn-local")
execute_process(COMMAND "${GENERATOR}" "${FOLDER}/vorn" "${FOLDER}/vorn-local" "${VERSION}" "${DATE}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed: ${status}")
endif()
file(GLOB pages "${FOLDER}/vorn/*.1" "${FOLDER}/vorn-local/*.1")
if(NOT pages)
  message(FATAL_ERROR "${GENERATOR} wrote no pages")
endif()
# -n: no name or time in the header, so the same pages give the same bytes.
execute_process(COMMAND gzip -9nf ${pages} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed: ${status}")
endif()
file(TOUCH "${STAMP}")
