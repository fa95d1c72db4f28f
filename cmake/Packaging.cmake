# Debian packages (cpack -G DEB), two from each build, versioned from
# project(VERSION) with Debian revision MEASURE_PACKAGE_REVISION:
#
#   measure        for the build's architecture, Multi-Arch: allowed: bin/measure,
#                  bin/boardsim, lib/measure/libboardsim.so (where the launcher
#                  looks, relative to itself), bin/boardtrace and
#                  lib/measure/libboardtrace.so (the tracer), their manual pages, the
#                  README and the cost model's notes (cmake/Documents.cmake)
#   measure-tools  Architecture: all, Multi-Arch: foreign: the Python tools
#                  make-signal, plot-results and measure-response, what they share
#                  (share/measure-tools, byte-compiled when installed), their manual
#                  pages and the estimation's notes; recommends measure:any
#
# install() commands belong to the component "measure" unless they name another;
# the top-level CMakeLists.txt installs tools/ as the component "tools". What only a
# Debian package holds (copyright, changelog, lintian overrides) is left out of a
# plain `cmake --install`.
# scripts/package.sh builds the amd64, the armhf and the arm64 pair.
#
# The same commit builds the same packages, byte for byte, in any folder: the files
# carry the source's date (cmake/SourceDate.cmake), clamped, in archives that
# DebRebuild.cmake makes again with dpkg-deb (sorted, root's, with their ./ entry).

# The maintainer, unless given: whoever builds the packages, found as Debian's own
# tools (dch) find them, DEBFULLNAME and DEBEMAIL, else git's user.name and
# user.email; the first that is "Name <user@host.domain>". Only when none is there,
# the project's list.
set(maintainer_pattern "^[^<>]+ <[^<> ]+@[^<> ]+\\.[^<> ]+>$")
set(default_maintainer "measure maintainers <measure@example.org>")
if(NOT DEFINED CACHE{MEASURE_PACKAGE_MAINTAINER})
  set(candidates)
  if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
    list(APPEND candidates "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  endif()
  find_program(MEASURE_GIT git)
  if(MEASURE_GIT)
    execute_process(COMMAND ${MEASURE_GIT} -C ${PROJECT_SOURCE_DIR} config user.name
      OUTPUT_VARIABLE git_name OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${MEASURE_GIT} -C ${PROJECT_SOURCE_DIR} config user.email
      OUTPUT_VARIABLE git_email OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(git_name AND git_email)
      list(APPEND candidates "${git_name} <${git_email}>")
    endif()
  endif()
  foreach(candidate IN LISTS candidates)
    if(candidate MATCHES "${maintainer_pattern}" AND NOT candidate MATCHES "@localhost")
      set(default_maintainer "${candidate}")
      break()
    endif()
  endforeach()
endif()
set(MEASURE_PACKAGE_MAINTAINER "${default_maintainer}" CACHE STRING
  "Maintainer field of the Debian packages and their changelog: Name <address>")
set(MEASURE_PACKAGE_HOMEPAGE "https://measure.example.org/" CACHE STRING
  "Homepage field of the Debian packages: where the project's source and news are")
set(MEASURE_PACKAGE_REVISION 1 CACHE STRING "Debian revision of the packages")
if(NOT MEASURE_PACKAGE_MAINTAINER MATCHES "${maintainer_pattern}")
  message(FATAL_ERROR "MEASURE_PACKAGE_MAINTAINER '${MEASURE_PACKAGE_MAINTAINER}' is not 'Name <user@host.domain>'")
endif()
if(NOT MEASURE_DEB_HOST_ARCH)
  message(STATUS "Packaging: not a Debian system (no dpkg): no packages")
  return()
endif()

set(deb_version ${PROJECT_VERSION}-${MEASURE_PACKAGE_REVISION})
set(deb_packages measure measure-tools)
set(deb_component_measure measure)
set(deb_component_measure-tools tools)

# Each package's /usr/share/doc/<package>: the machine-readable copyright file, made
# from LICENSE, and a changelog for this version, dated by the source
# (cmake/SourceDate.cmake): the last commit's time, or SOURCE_DATE_EPOCH.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
if(NOT license_text MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.*)$")
  message(FATAL_ERROR "Packaging: LICENSE has no 'Copyright (c) ...' line followed by the licence")
endif()
set(copyright_holder "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" license_body)
# In a control-file paragraph an empty line is written " ." and every other line
# is indented by one blank.
string(REPLACE "\n\n" "\n.\n" license_body "${license_body}")
string(REPLACE "\n" "\n " license_body "${license_body}")
if(MEASURE_SOURCE_DATE_EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} ${MEASURE_SOURCE_DATE_EPOCH})  # string(TIMESTAMP) honours it
endif()
string(TIMESTAMP release_date "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(deb_doc_dir ${CMAKE_BINARY_DIR}/debian-doc)
foreach(package IN LISTS deb_packages)
  set(dir ${deb_doc_dir}/${package})
  file(WRITE ${dir}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}
Upstream-Contact: ${MEASURE_PACKAGE_MAINTAINER}

Files: *
Copyright: ${copyright_holder}
License: Expat

License: Expat
 ${license_body}
")
  file(WRITE ${dir}/changelog.Debian
"${PROJECT_NAME} (${deb_version}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${MEASURE_PACKAGE_MAINTAINER}  ${release_date}
")
  execute_process(COMMAND gzip -9nf ${dir}/changelog.Debian RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Packaging: gzip ${dir}/changelog.Debian failed")
  endif()
  install(FILES ${dir}/copyright ${dir}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${deb_component_${package}} EXCLUDE_FROM_ALL)
endforeach()

# measure-tools byte-compiles its module when installed and removes the byte-code
# before it is removed, as dh_python3 has it done for a private folder: py3compile
# and py3clean come with python3, which the package depends on.
set(tools_module_dir /usr/share/measure-tools)
file(WRITE ${deb_doc_dir}/measure-tools/postinst
"#!/bin/sh
set -e
if command -v py3compile >/dev/null 2>&1; then
	py3compile -p measure-tools ${tools_module_dir}
fi
")
file(WRITE ${deb_doc_dir}/measure-tools/prerm
"#!/bin/sh
set -e
if command -v py3clean >/dev/null 2>&1; then
	py3clean -p measure-tools
else
	find ${tools_module_dir} -depth -type d -name __pycache__ -exec rm -rf {} +
fi
")

# What lintian reports that is meant so; each package carries the list.
set(lintian_overrides
"# Not uploaded to Debian: there is no bug (an ITP) for the first changelog entry to close.
initial-upload-closes-no-bugs
")
foreach(package IN LISTS deb_packages)
  file(WRITE ${deb_doc_dir}/${package}/lintian-overrides "${lintian_overrides}")
  install(FILES ${deb_doc_dir}/${package}/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
    COMPONENT ${deb_component_${package}} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
# The synopsis is the first line of each package's description, below.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL measure tools)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MEASURE_PACKAGE_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MEASURE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE ${PROJECT_NAME})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${MEASURE_PACKAGE_HOMEPAGE}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_MEASURE_PACKAGE_NAME measure)
set(CPACK_DEBIAN_MEASURE_PACKAGE_ARCHITECTURE ${MEASURE_DEB_HOST_ARCH})
set(CPACK_DEBIAN_MEASURE_PACKAGE_RECOMMENDS measure-tools)
# First line: the synopsis (under 80 characters); then the long description, each
# line under 80.
set(CPACK_DEBIAN_MEASURE_DESCRIPTION
"measurement program for a Raspberry Pi with an SPI ADC/DAC board
measure samples ADC channel 1 of an SPI ADC/DAC expansion board on a
Raspberry Pi while it plays a signal file on DAC output 2, run after run,
then writes every sample, the average of the runs and its spectrum.
.
The package also holds boardsim, a simulated board that runs the unchanged
program (or any other spidev client) on a PC, and boardtrace, which records
the calls a program makes on the real board, with their times.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME measure-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_ARCHITECTURE all)
# What the tools import beyond Python's standard library, and nothing else.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "python3, python3-matplotlib, python3-numpy, python3-scipy")
# measure-response runs measure, boardsim and boardtrace, which the other two tools do
# not need (a signal made, results plotted on a PC), and measure-response finds a
# measure of its own too (--measure, a build in /usr/local): recommended, not needed.
# Of any architecture (measure is Multi-Arch: allowed): measure:armhf on an arm64
# system serves the tools as well as measure:arm64.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "measure:any")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
  ${deb_doc_dir}/measure-tools/postinst ${deb_doc_dir}/measure-tools/prerm)
# The Multi-Arch fields (DebRebuild.cmake, which also makes every package
# reproducible): the tools serve a measure package of any architecture, such as
# measure:armhf on a 64-bit Raspberry Pi OS; measure's programs, for what the tools
# ask of them, are as good from any architecture.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebRebuild.cmake)
set(CPACK_MEASURE_MULTIARCH "measure-tools=foreign" "measure=allowed")
set(CPACK_MEASURE_SOURCE_DATE_EPOCH "${MEASURE_SOURCE_DATE_EPOCH}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"signal and plot tools for the measure program
make-signal writes the signal files that measure plays on the DAC (sines,
multitones, squares, chirps, steps, noise), within the DAC's range.
plot-results draws measure's result files as PNG figures: the runs, the
spectrum and, from the signal that was played, the circuit's response.
measure-response runs a whole measurement from a band and a count of tones:
it plans and levels it, runs measure and reports the response it trusts.")

# Dependencies of the programs: DebDepends.cmake, run by cpack on the staged files,
# names the libraries' packages from the symbol versions the programs import
# (CPack's own dpkg-shlibdeps run would also add ldconfig calls for the private
# library in lib/measure/, and in a cross build name the cross toolchain's packages).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebStrip.cmake ${CMAKE_CURRENT_LIST_DIR}/DebDepends.cmake)
set(CPACK_MEASURE_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_MEASURE_DEPENDS_COMPONENT measure)
if(CMAKE_CROSSCOMPILING)
  set(CPACK_MEASURE_CROSS_LIBDIR ${CMAKE_FIND_ROOT_PATH}/lib)
endif()

include(CPack)
