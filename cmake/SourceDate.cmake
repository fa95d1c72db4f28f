# The time that dated files of the build carry (the manual pages' footer, the packages'
# changelog, the files' times in the packages), so that the same commit builds the same
# packages: SOURCE_DATE_EPOCH when the environment sets it at configure time, else the
# time of the source tree's last commit, else (no git, no commit) none: then each
# dates itself by the build's own time.
#
# Sets MEASURE_SOURCE_DATE_EPOCH (seconds since 1970, or empty).

set(MEASURE_SOURCE_DATE_EPOCH "")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(MEASURE_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  find_program(MEASURE_GIT git)
  mark_as_advanced(MEASURE_GIT)
  if(MEASURE_GIT AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${MEASURE_GIT} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE MEASURE_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      set(MEASURE_SOURCE_DATE_EPOCH "")
    endif()
  endif()
endif()
if(NOT MEASURE_SOURCE_DATE_EPOCH MATCHES "^([0-9]+)?$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH '${MEASURE_SOURCE_DATE_EPOCH}' is not a count of seconds")
endif()
# Re-configure when a commit moves the date: HEAD, or the branch it names, changes.
if(MEASURE_SOURCE_DATE_EPOCH AND NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND ${MEASURE_GIT} -C ${PROJECT_SOURCE_DIR} rev-parse --symbolic-full-name HEAD
    OUTPUT_VARIABLE head_ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  foreach(name IN ITEMS HEAD ${head_ref})
    execute_process(COMMAND ${MEASURE_GIT} -C ${PROJECT_SOURCE_DIR} rev-parse --path-format=absolute --git-path ${name}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(path AND EXISTS "${path}")
      set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    endif()
  endforeach()
endif()
message(STATUS "Source date: ${MEASURE_SOURCE_DATE_EPOCH}")
