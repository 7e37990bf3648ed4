# Run by cpack on the staged files before it packs them (CPACK_PRE_BUILD_SCRIPTS): compresses
# the manual and the changelog as Debian wants them (gzip -9n: no name or time stamp, so the
# same files give the same bytes), after checking that the changelog's latest entry is this
# version.
file(STRINGS ${CPACK_QUIVEL_CHANGELOG} latest LIMIT_COUNT 1)
if(NOT latest MATCHES "^quivel \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the latest entry is \"${latest}\", "
                      "not version ${CPACK_PACKAGE_VERSION}: add one for it")
endif()
if(NOT CPACK_QUIVEL_GZIP)
  message(FATAL_ERROR "gzip not found when the build was configured: install gzip and configure again")
endif()
foreach(file IN LISTS CPACK_QUIVEL_COMPRESS)
  set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${file}")
  if(NOT EXISTS ${staged})
    message(FATAL_ERROR "${file} is not among the staged files")
  endif()
  execute_process(COMMAND ${CPACK_QUIVEL_GZIP} -9n ${staged} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${staged} failed: ${status}")
  endif()
endforeach()
