# CPack post-build script: makes every package again with dpkg-deb from the files CPack
# put in it, so that the same commit gives the same packages byte for byte, and adds
# the Multi-Arch fields that CPack's DEB generator has no variable for.
#
# - Multi-Arch: CPACK_MEASURE_MULTIARCH lists "package=value" ("measure-tools=foreign":
#   without it apt reads an Architecture: all package as one of the machine's own
#   architecture only, and measure:armhf on an arm64 system asks in vain for
#   measure-tools:armhf).
# - Reproducible: every file's and folder's time clamped to the source's date
#   (CPACK_MEASURE_SOURCE_DATE_EPOCH), which dpkg-deb also takes for the archive's own
#   members; dpkg-deb sorts the entries, begins them with ./ as every Debian package
#   does, and makes them root's (--root-owner-group, also when cpack runs as another
#   user).
#
# Inputs: CPACK_PACKAGE_FILES (the packages made), CPACK_MEASURE_MULTIARCH,
# CPACK_MEASURE_SOURCE_DATE_EPOCH (empty: the files keep their times),
# CPACK_TOPLEVEL_DIRECTORY (for the scratch folder).

cmake_policy(VERSION 3.25)

set(epoch "${CPACK_MEASURE_SOURCE_DATE_EPOCH}")
set(unset_multiarch ${CPACK_MEASURE_MULTIARCH})
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(NOT name MATCHES "^([^_]+)_[^_]+_[^_]+\\.deb$")
    message(FATAL_ERROR "DebRebuild: ${name} is not a package name_version_arch.deb")
  endif()
  set(package "${CMAKE_MATCH_1}")
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/rebuild/${package}")
  file(REMOVE_RECURSE "${tree}")
  get_filename_component(parent "${tree}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "DebRebuild: dpkg-deb --raw-extract ${deb} failed")
  endif()

  file(READ "${tree}/DEBIAN/control" control)
  foreach(entry IN LISTS CPACK_MEASURE_MULTIARCH)
    if(NOT entry MATCHES "^${package}=(.+)$")
      continue()
    endif()
    set(value "${CMAKE_MATCH_1}")
    list(REMOVE_ITEM unset_multiarch "${entry}")
    if(control MATCHES "(^|\n)Multi-Arch:")
      message(FATAL_ERROR "DebRebuild: ${name} already has a Multi-Arch field")
    endif()
    # After Architecture, where dpkg itself puts the field.
    string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: ${value}\n" control "${control}")
    if(NOT control MATCHES "\nMulti-Arch: ${value}\n")
      message(FATAL_ERROR "DebRebuild: no Architecture field in the control file of ${name}")
    endif()
    message(STATUS "DebRebuild: ${name}: Multi-Arch: ${value}")
  endforeach()
  file(WRITE "${tree}/DEBIAN/control" "${control}")

  set(env)
  if(epoch)
    execute_process(
      COMMAND find "${tree}" -newermt "@${epoch}" -exec touch --no-dereference --date=@${epoch} {} +
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "DebRebuild: cannot set the times in ${tree}")
    endif()
    set(env ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch})
  endif()
  execute_process(COMMAND ${env} dpkg-deb --root-owner-group -Zxz --build "${tree}" "${deb}"
    OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "DebRebuild: dpkg-deb --build ${deb} failed")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
if(unset_multiarch)
  message(FATAL_ERROR "DebRebuild: no package for ${unset_multiarch} among ${CPACK_PACKAGE_FILES}")
endif()
