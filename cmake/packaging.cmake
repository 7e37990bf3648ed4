# Packages made by CPack from the install rules: a Debian package (cpack -G DEB) on Linux, for the
# build machine's architecture or the cross compiler's, and a zip (cpack -G ZIP) on Windows.
# The version is the project's own. Elsewhere cpack takes its own default generators.

set(CPACK_PACKAGE_NAME quivel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Tarrowin)
set(QUIVEL_PACKAGE_MAINTAINER "Tarrowin <tarrowin@quivel.example>" CACHE STRING
  "Maintainer named in the Debian package: name <address>")
set(CPACK_PACKAGE_CONTACT "${QUIVEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "filter a 24-bit BMP picture with a matrix picture")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # One folder: quivel.exe (static, see cmake/mingw-w64-x86_64.cmake) beside the README and the
  # manual as text with CR LF line ends, for a reader without man or Markdown. The manual is
  # rendered from man/quivel.1 at build time, so it never lags behind the page.
  find_program(QUIVEL_GROFF groff)
  set(windows_texts README.txt COPYRIGHT.txt)
  set(text_commands
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/README.md -DOUT=README.txt
            -P ${PROJECT_SOURCE_DIR}/cmake/text_for_windows.cmake
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/packaging/copyright -DOUT=COPYRIGHT.txt
            -P ${PROJECT_SOURCE_DIR}/cmake/text_for_windows.cmake)
  if(QUIVEL_GROFF)
    list(APPEND windows_texts MANUAL.txt)
    list(APPEND text_commands
      COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/man/quivel.1 -DOUT=MANUAL.txt
              -DGROFF=${QUIVEL_GROFF} -P ${PROJECT_SOURCE_DIR}/cmake/text_for_windows.cmake)
  else()
    message(WARNING "groff not found: the Windows folder and zip leave out MANUAL.txt (install groff-base)")
  endif()
  list(TRANSFORM windows_texts PREPEND ${CMAKE_CURRENT_BINARY_DIR}/ OUTPUT_VARIABLE windows_paths)
  add_custom_command(OUTPUT ${windows_paths} ${text_commands}
    DEPENDS README.md packaging/copyright man/quivel.1 cmake/text_for_windows.cmake
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} VERBATIM)
  add_custom_target(windows_texts ALL DEPENDS ${windows_paths})
  install(FILES ${windows_paths} DESTINATION .)

  set(CPACK_GENERATOR ZIP)
else()
  install(FILES packaging/copyright packaging/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_PACKAGE_DESCRIPTION [=[quivel convolves an input picture with a matrix picture, both uncompressed
24-bit BMP files: every pixel of the matrix weighs the same colour channel
of the input. The weighted sum, divided by one brightness figure of the
whole matrix and clamped to 0..255, becomes the result pixel, written to
output.bmp in the current directory. All arithmetic is integer, so the
result is the same byte for byte on every machine; AVX2, AVX-512, AMX and
NEON are used where the CPU has them.]=])
  # dpkg's name for the architecture the binary is built for, which a cross build cannot ask
  # dpkg for (any other is left to cpack, which asks dpkg).
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  endif()
  if(NOT CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    # dpkg-shlibdeps reads dependencies from the packages that hold the libraries, and the cross
    # toolchain's hold them under other names (libc6-arm64-cross) with coarser versions. The
    # binary is the same source built by the same GCC against the same glibc and libstdc++ as
    # the native one, whose list dpkg-shlibdeps computes; .ci/slices/packaging.sh checks that
    # the lists agree, that both binaries need the same libraries, and no newer glibc here.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 10.2)")
  endif()
  # Debian wants the manual and the changelog compressed; the install rules leave them plain.
  find_program(QUIVEL_GZIP gzip)
  set(CPACK_QUIVEL_GZIP ${QUIVEL_GZIP})
  set(CPACK_QUIVEL_COMPRESS ${CMAKE_INSTALL_MANDIR}/man1/quivel.1 ${CMAKE_INSTALL_DOCDIR}/changelog)
  set(CPACK_QUIVEL_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/changelog)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian_staging.cmake)
endif()

include(CPack)
