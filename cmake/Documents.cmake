# The documents installed beside the programs, in share/doc/<package>: the README and
# the two explanations that the manual pages cite, compressed as Debian compresses
# documents of more than 4 kB (gzip -9n: no name, no time). The installed README is
# made from the source tree's by installed-readme.awk: its links point to the
# installed documents, and the rows that name a document of the source tree alone
# (the developers' guide, the benchmarks, the simulator's map) are left out.
#
# measure        README.md.gz, cost-model.md (docs/cost-model.md: boardsim(1))
# measure-tools  estimation.md.gz with its figures (docs/estimation.md: plot-results(1))

set(doc_build_dir ${CMAKE_BINARY_DIR}/installed-doc)
file(MAKE_DIRECTORY ${doc_build_dir}/measure ${doc_build_dir}/measure-tools)

find_program(MEASURE_AWK NAMES awk mawk gawk REQUIRED)
mark_as_advanced(MEASURE_AWK)
execute_process(
  COMMAND ${MEASURE_AWK}
    -v "links=docs/cost-model.md=cost-model.md docs/estimation.md=../measure-tools/estimation.md.gz"
    -f ${CMAKE_CURRENT_LIST_DIR}/installed-readme.awk ${PROJECT_SOURCE_DIR}/README.md
  OUTPUT_FILE ${doc_build_dir}/measure/README.md
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Documents: README.md links a file that is not installed (see above)")
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/estimation.md
  ${CMAKE_CURRENT_LIST_DIR}/installed-readme.awk)
configure_file(${PROJECT_SOURCE_DIR}/docs/estimation.md ${doc_build_dir}/measure-tools/estimation.md COPYONLY)
foreach(doc measure/README.md measure-tools/estimation.md)
  execute_process(COMMAND gzip -9nf ${doc_build_dir}/${doc} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Documents: gzip ${doc} failed")
  endif()
endforeach()

install(FILES ${doc_build_dir}/measure/README.md.gz ${PROJECT_SOURCE_DIR}/docs/cost-model.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/measure COMPONENT measure)
install(FILES ${doc_build_dir}/measure-tools/estimation.md.gz
  ${PROJECT_SOURCE_DIR}/docs/bode.png ${PROJECT_SOURCE_DIR}/docs/bode-steps.png
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/measure-tools COMPONENT tools)
