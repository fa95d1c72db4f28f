# Release builds: -O2 with Debian's hardening set, as dpkg-buildflags gives it for
# the target architecture with every hardening feature on (stack protector, format
# checks, fortified libc calls, read-only relocations bound at start-up). PIE is the
# compiler's default on Debian. Without dpkg-buildflags (not a Debian system) the
# same set is written out here.
#
# Left out of dpkg-buildflags' set: -g, since the packages ship stripped programs and
# no debug package. Refused: -ffast-math and -Ofast (from DEB_*FLAGS_APPEND, say),
# which change the transform's digits; processing/ keeps -ffp-contract=off on the
# transform whatever comes from here.
#
# Sets CMAKE_<LANG>_FLAGS_RELEASE and CMAKE_{EXE,SHARED,MODULE}_LINKER_FLAGS_RELEASE;
# MEASURE_DEB_HOST_ARCH is the Debian architecture the build targets.

if(CMAKE_CROSSCOMPILING)
  # The Debian architecture of the GNU triplet that each toolchain file in cmake/ names.
  set(deb_arch_arm-linux-gnueabihf armhf)
  set(deb_arch_aarch64-linux-gnu arm64)
  set(MEASURE_DEB_HOST_ARCH "${deb_arch_${CMAKE_LIBRARY_ARCHITECTURE}}")
  if(NOT MEASURE_DEB_HOST_ARCH)
    message(FATAL_ERROR "No Debian architecture known for ${CMAKE_LIBRARY_ARCHITECTURE}")
  endif()
  unset(deb_arch_arm-linux-gnueabihf)
  unset(deb_arch_aarch64-linux-gnu)
else()
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE MEASURE_DEB_HOST_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    set(MEASURE_DEB_HOST_ARCH "")
  endif()
endif()

set(compile_flags "-fstack-protector-strong -Wformat -Werror=format-security -Wdate-time -D_FORTIFY_SOURCE=2")
set(link_flags "-Wl,-z,relro -Wl,-z,now")
find_program(MEASURE_DPKG_BUILDFLAGS dpkg-buildflags)
mark_as_advanced(MEASURE_DPKG_BUILDFLAGS)
if(MEASURE_DPKG_BUILDFLAGS AND MEASURE_DEB_HOST_ARCH)
  set(buildflags)
  foreach(name CPPFLAGS CXXFLAGS LDFLAGS)
    # Run in the source directory: -ffile-prefix-map then maps it to ".".
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${MEASURE_DEB_HOST_ARCH}
              DEB_BUILD_MAINT_OPTIONS=hardening=+all ${MEASURE_DPKG_BUILDFLAGS} --get ${name}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${name} failed")
    endif()
    set(buildflags_${name} "${value}")
  endforeach()
  # Our own -O2 stays; -g goes (see above).
  string(REGEX REPLACE "(^| )(-g|-O[0-9s]?)( |$)" " " cxxflags " ${buildflags_CXXFLAGS} ")
  string(REGEX REPLACE "(^| )(-g|-O[0-9s]?)( |$)" " " cxxflags "${cxxflags}")
  string(REGEX REPLACE " +" " " compile_flags "${buildflags_CPPFLAGS} ${cxxflags}")
  string(STRIP "${compile_flags}" compile_flags)
  set(link_flags "${buildflags_LDFLAGS}")
endif()
if(compile_flags MATCHES "(^| )(-ffast-math|-Ofast)( |$)")
  message(FATAL_ERROR "Release flags '${compile_flags}' hold ${CMAKE_MATCH_2}, which changes the transform's results")
endif()

set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG ${compile_flags}")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG ${compile_flags}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_RELEASE "${link_flags}")
endforeach()
message(STATUS "Release flags: -O2 -DNDEBUG ${compile_flags}; linker: ${link_flags}")
unset(compile_flags)
unset(link_flags)
