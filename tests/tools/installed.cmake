# Installs the build into a scratch prefix and runs the installed tools from
# there, with nothing of the source tree on their path: make-signal writes a
# file, plot-results and measure-response answer --help (all need their module
# measuretools).
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
execute_process(COMMAND ${WORK_DIR}/prefix/bin/make-signal dc --count 2 ${WORK_DIR}/signal.txt
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(READ ${WORK_DIR}/signal.txt written)
if(NOT status EQUAL 0 OR NOT written STREQUAL "1.650000\n1.650000\n")
  message(FATAL_ERROR "installed make-signal: status ${status}, wrote '${written}': ${err}")
endif()
execute_process(COMMAND ${WORK_DIR}/prefix/bin/plot-results --help
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "bode.png")
  message(FATAL_ERROR "installed plot-results: status ${status}: ${err}")
endif()
# measure-response finds its module, and writes no byte-code into the installed folder
# (what the tools before it may have written is removed first).
file(GLOB_RECURSE compiled ${WORK_DIR}/prefix/*.pyc)
if(compiled)
  file(REMOVE ${compiled})
endif()
execute_process(COMMAND ${WORK_DIR}/prefix/bin/measure-response --help
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "plan.txt")
  message(FATAL_ERROR "installed measure-response: status ${status}: ${err}")
endif()
file(GLOB_RECURSE compiled ${WORK_DIR}/prefix/*.pyc)
if(compiled)
  message(FATAL_ERROR "byte-code written into the installed module folder: ${compiled}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
