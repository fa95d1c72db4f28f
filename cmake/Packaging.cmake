# Debian packages (cpack -G DEB): one per build, for the architecture the build
# targets, versioned from project(VERSION). scripts/package.sh builds both the
# amd64 and the armhf package.
#
# Layout: bin/measure, bin/boardsim, lib/measure/libboardsim.so (where the launcher
# looks, relative to itself), the tools, share/doc/measure/README.md.

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT "measure maintainers <measure@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Samples ADC channel 1 of an SPI ADC/DAC expansion board on a Raspberry Pi while\n\
it plays a signal file on DAC output 2, averages the runs and writes the table\n\
and the spectrum. Comes with a simulated board (boardsim) to try it on a PC.")
# The signal and plot tools are Python scripts that use NumPy and Matplotlib.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-numpy, python3-matplotlib")

if(CMAKE_CROSSCOMPILING)
  if(NOT CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
    message(FATAL_ERROR "Packaging: no Debian architecture known for ${CMAKE_LIBRARY_ARCHITECTURE}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  # dpkg-shlibdeps, run by CPack, would find the armhf libraries only as the cross
  # toolchain's packages (libc6:armhf, libgcc-s1-armhf-cross): DebCrossDepends.cmake
  # runs it on the staged files with the sysroot's libraries and names the
  # packages that provide those libraries on the Pi.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_MEASURE_CROSS_LIBDIR ${CMAKE_FIND_ROOT_PATH}/lib)
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebCrossDepends.cmake)
else()
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
