# CPack post-build script: writes "Multi-Arch: foreign" into the control file of the
# package CPACK_MEASURE_MULTIARCH_FOREIGN names, which CPack's DEB generator has no
# field for, and builds that package again from the same files. The tools package
# needs it: without it apt reads an Architecture: all package as one of the
# machine's own architecture only, and measure:armhf on an arm64 system asks in vain
# for measure-tools:armhf.
#
# Inputs: CPACK_PACKAGE_FILES (the packages made), CPACK_MEASURE_MULTIARCH_FOREIGN
# (a package name), CPACK_TOPLEVEL_DIRECTORY (for the scratch folder).

cmake_policy(VERSION 3.25)

set(found FALSE)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(NOT name MATCHES "^${CPACK_MEASURE_MULTIARCH_FOREIGN}_[^_]+_[^_]+\\.deb$")
    continue()
  endif()
  set(found TRUE)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/multiarch/${CPACK_MEASURE_MULTIARCH_FOREIGN}")
  file(REMOVE_RECURSE "${tree}")
  get_filename_component(parent "${tree}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "DebMultiArch: dpkg-deb --raw-extract ${deb} failed")
  endif()
  file(READ "${tree}/DEBIAN/control" control)
  if(control MATCHES "(^|\n)Multi-Arch:")
    message(FATAL_ERROR "DebMultiArch: ${name} already has a Multi-Arch field")
  endif()
  # After Architecture, where dpkg itself puts the field.
  string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: foreign\n" control "${control}")
  if(NOT control MATCHES "\nMulti-Arch: foreign\n")
    message(FATAL_ERROR "DebMultiArch: no Architecture field in the control file of ${name}")
  endif()
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  # --root-owner-group: every file root's, as CPack made them, also when cpack
  # runs as another user.
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${deb}"
    OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "DebMultiArch: dpkg-deb --build ${deb} failed")
  endif()
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "DebMultiArch: ${name}: Multi-Arch: foreign")
endforeach()
if(NOT found)
  message(FATAL_ERROR "DebMultiArch: no package ${CPACK_MEASURE_MULTIARCH_FOREIGN} among ${CPACK_PACKAGE_FILES}")
endif()
