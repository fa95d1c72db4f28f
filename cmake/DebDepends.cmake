# CPack pre-build script: sets the Depends field of the package that holds the
# programs (component CPACK_MEASURE_DEPENDS_COMPONENT) from the shared libraries
# that its staged ELF files need, as dpkg-shlibdeps finds them from the libraries'
# symbols files: each library's package with the least version that provides every
# symbol version the files import.
#
# A cross build (CPACK_MEASURE_CROSS_LIBDIR: the target's libraries on the build
# machine; armhf and arm64 alike) needs two corrections. The cross toolchain's
# libraries are registered on the build machine as libc6:armhf or
# libgcc-s1-armhf-cross, where the target has libc6 and libgcc-s1. And
# libc6-armhf-cross and libstdc++6-armhf-cross have no symbols file, only a shlibs
# file that asks for the toolchain's own version (libc6 2.36 where the programs
# need 2.34): for those the least version comes from the
# version nodes the files import (GLIBC_2.34, GLIBCXX_3.4.30, ...), looked up in
# the build machine's own symbols file of the same package. A version node came
# with the same release on every architecture.
#
# Inputs: CPACK_TEMPORARY_INSTALL_DIRECTORY (the staging area, one folder per
# component), CPACK_MEASURE_DEPENDS_COMPONENT, CPACK_MEASURE_CROSS_LIBDIR (empty in
# a native build), CPACK_DEBIAN_<COMPONENT>_PACKAGE_ARCHITECTURE.

cmake_policy(VERSION 3.25)

string(TOUPPER "${CPACK_MEASURE_DEPENDS_COMPONENT}" component)
set(arch "${CPACK_DEBIAN_${component}_PACKAGE_ARCHITECTURE}")
set(staging "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${CPACK_MEASURE_DEPENDS_COMPONENT}")

file(GLOB_RECURSE staged LIST_DIRECTORIES false "${staging}/*")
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
  message(FATAL_ERROR "DebDepends: no ELF file in ${staging}")
endif()

# dpkg-shlibdeps reads debian/control from its working directory.
set(work "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
file(MAKE_DIRECTORY "${work}/debian")
file(WRITE "${work}/debian/control"
  "Source: ${CPACK_PACKAGE_NAME}\n\nPackage: ${CPACK_PACKAGE_NAME}\nArchitecture: ${arch}\n")
set(libdir_option)
if(CPACK_MEASURE_CROSS_LIBDIR)
  set(libdir_option "-l${CPACK_MEASURE_CROSS_LIBDIR}")
endif()
execute_process(
  COMMAND dpkg-shlibdeps -O ${libdir_option} ${elf_files}
  WORKING_DIRECTORY "${work}"
  OUTPUT_VARIABLE shlibs
  ERROR_VARIABLE shlibs_errors
  RESULT_VARIABLE status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR NOT shlibs MATCHES "^shlibs:Depends=")
  message(FATAL_ERROR "DebDepends: dpkg-shlibdeps failed (${status}):\n${shlibs_errors}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" depends "${shlibs}")

if(CPACK_MEASURE_CROSS_LIBDIR)
  string(REPLACE ":${arch}" "" depends "${depends}")
  string(REPLACE "-${arch}-cross" "" depends "${depends}")

  # The version nodes the files import, as "soname|node".
  execute_process(COMMAND readelf -V -W ${elf_files} OUTPUT_VARIABLE version_info
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "DebDepends: readelf -V failed")
  endif()
  string(REPLACE "\n" ";" version_lines "${version_info}")
  set(imported)
  foreach(line IN LISTS version_lines)
    if(line MATCHES "File: ([^ ]+)")
      set(soname "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^ +0x[0-9a-f]+: +Name: ([^ ]+) ")
      list(APPEND imported "${soname}|${CMAKE_MATCH_1}")
    endif()
  endforeach()

  string(REPLACE ", " ";" depends_list "${depends}")
  set(corrected)
  foreach(entry IN LISTS depends_list)
    string(REGEX MATCH "^[^ ]+" package "${entry}")
    if(EXISTS "/var/lib/dpkg/info/${package}-${arch}-cross.symbols")
      list(APPEND corrected "${entry}")  # dpkg-shlibdeps used that symbols file
      continue()
    endif()
    file(GLOB host_symbols "/var/lib/dpkg/info/${package}:*.symbols")
    if(NOT host_symbols)
      message(FATAL_ERROR "DebDepends: no symbols file of ${package} on this machine to date '${entry}'")
    endif()
    list(GET host_symbols 0 host_symbols)
    # Section headers ("libc.so.6 libc6 #MINVER#") and version node lines
    # (" GLIBC_2.34@GLIBC_2.34 2.34").
    file(STRINGS "${host_symbols}" symbol_lines REGEX "^([^ |#*]| [A-Z][A-Z0-9_.]*@[A-Z][A-Z0-9_.]* )")
    set(least "")
    foreach(line IN LISTS symbol_lines)
      if(line MATCHES "^([^ ]+) ")
        set(soname "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^ ([^@]+)@([^ ]+) ([0-9][^ ]*)" AND CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
        set(version "${CMAKE_MATCH_3}")
        if("${soname}|${CMAKE_MATCH_1}" IN_LIST imported AND (least STREQUAL "" OR version VERSION_GREATER least))
          set(least "${version}")
        endif()
      endif()
    endforeach()
    if(least STREQUAL "")
      message(FATAL_ERROR "DebDepends: none of the imported version nodes is in ${host_symbols}")
    endif()
    list(APPEND corrected "${package} (>= ${least})")
  endforeach()
  list(JOIN corrected ", " depends)
endif()

set(CPACK_DEBIAN_${component}_PACKAGE_DEPENDS "${depends}")
message(STATUS "DebDepends: ${CPACK_PACKAGE_NAME} ${arch}: Depends: ${depends}")
