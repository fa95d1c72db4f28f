# CPack pre-build script for the cross-built Debian package: sets
# CPACK_DEBIAN_PACKAGE_DEPENDS from the shared libraries that the staged ELF files
# need, as dpkg-shlibdeps finds them, named after the target system's packages.
#
# The cross toolchain's libraries are registered on the build machine as
# libc6:armhf (from libc6-armhf-cross's shlibs) or libgcc-s1-armhf-cross (from its
# symbols file); on the target the same libraries come from libc6, libgcc-s1, ...
# Inputs: CPACK_TEMPORARY_INSTALL_DIRECTORY (the staging area),
# CPACK_MEASURE_CROSS_LIBDIR (the target's libraries on the build machine).

file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(elf_files)
foreach(f IN LISTS staged)
  if(NOT IS_SYMLINK "${f}")
    file(READ "${f}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      list(APPEND elf_files "${f}")
    endif()
  endif()
endforeach()
if(NOT elf_files)
  message(FATAL_ERROR "DebCrossDepends: no ELF file in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()

# dpkg-shlibdeps reads debian/control from its working directory.
set(work "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
file(MAKE_DIRECTORY "${work}/debian")
file(WRITE "${work}/debian/control"
  "Source: ${CPACK_PACKAGE_NAME}\n\nPackage: ${CPACK_PACKAGE_NAME}\nArchitecture: ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}\n")
execute_process(
  COMMAND dpkg-shlibdeps -O "-l${CPACK_MEASURE_CROSS_LIBDIR}" ${elf_files}
  WORKING_DIRECTORY "${work}"
  OUTPUT_VARIABLE shlibs
  ERROR_VARIABLE shlibs_errors
  RESULT_VARIABLE status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR NOT shlibs MATCHES "^shlibs:Depends=")
  message(FATAL_ERROR "DebCrossDepends: dpkg-shlibdeps failed (${status}):\n${shlibs_errors}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" depends "${shlibs}")
string(REPLACE ":${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}" "" depends "${depends}")
string(REPLACE "-${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}-cross" "" depends "${depends}")

# The cross toolchain's libstdc++6 has a shlibs file without a version. The version
# nodes (GLIBCXX_3.4.N) that the files need came with the same GCC release on every
# architecture, so the build machine's own libstdc++6 symbols file tells the least
# libstdc++6 that provides them.
file(GLOB stdcxx_symbols /var/lib/dpkg/info/libstdc++6:*.symbols)
if(depends MATCHES "libstdc\\+\\+6(,|$)" AND stdcxx_symbols)
  list(GET stdcxx_symbols 0 stdcxx_symbols)
  file(STRINGS "${stdcxx_symbols}" nodes REGEX "^ GLIBCXX_[0-9.]+@GLIBCXX_[0-9.]+ ")
  execute_process(COMMAND readelf -V -W ${elf_files} OUTPUT_VARIABLE needed_versions)
  string(REGEX MATCHALL "GLIBCXX_[0-9.]+" needed "${needed_versions}")
  list(REMOVE_DUPLICATES needed)
  set(least "")
  foreach(node IN LISTS needed)
    foreach(line IN LISTS nodes)
      if(line MATCHES "^ ${node}@${node} ([0-9.]+)")
        if(least STREQUAL "" OR CMAKE_MATCH_1 VERSION_GREATER least)
          set(least ${CMAKE_MATCH_1})
        endif()
      endif()
    endforeach()
  endforeach()
  if(least)
    string(REGEX REPLACE "libstdc\\+\\+6(,|$)" "libstdc++6 (>= ${least})\\1" depends "${depends}")
  endif()
endif()

set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
message(STATUS "DebCrossDepends: Depends: ${depends}")
