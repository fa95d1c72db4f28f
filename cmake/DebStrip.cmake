# CPack pre-build script: removes from the staged ELF files (already stripped by
# CPACK_STRIP_FILES) the sections that Debian's dh_strip also removes, .comment
# (the compiler's version strings) and .note, which nothing at run time reads.
#
# Inputs: CPACK_TEMPORARY_INSTALL_DIRECTORY (the staging area), CPACK_MEASURE_OBJCOPY
# (the target's objcopy).

file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(f IN LISTS staged)
  if(NOT IS_SYMLINK "${f}")
    file(READ "${f}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      execute_process(
        COMMAND "${CPACK_MEASURE_OBJCOPY}" --remove-section=.comment --remove-section=.note "${f}"
        RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "DebStrip: ${CPACK_MEASURE_OBJCOPY} failed on ${f}")
      endif()
    endif()
  endif()
endforeach()
