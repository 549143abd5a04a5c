# SPDX-License-Identifier: MIT
# Read by cpack as it packages (CPACK_PROJECT_CONFIG_FILE): the package takes
# the version the last build wrote beside the binary it packs
# (packaging/version.cmake), so package and binary agree even when the tree
# was last configured at an older commit. The static and the default package
# get file names of their own, so neither overwrites the other in one folder.
if(EXISTS "${CPACK_GREETING_VERSION_FILE}")
  file(STRINGS "${CPACK_GREETING_VERSION_FILE}" lines)
  list(GET lines 0 CPACK_PACKAGE_VERSION)
endif()
# A cross build's toolchain file names its architecture.
set(arch "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
set(status 0)
if(NOT arch)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
endif()
if(NOT status EQUAL 0 OR NOT arch)
  set(arch "${CPACK_GREETING_ARCHITECTURE}")
endif()
set(CPACK_DEBIAN_FILE_NAME "${CPACK_GREETING_FILE_PREFIX}_${CPACK_PACKAGE_VERSION}_${arch}.deb")
# The files' times in the package are the commit's (the fourth line), unless
# SOURCE_DATE_EPOCH is set already: two builds of one commit, in any trees at
# any time, make the same package, byte for byte.
if(EXISTS "${CPACK_GREETING_VERSION_FILE}" AND NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  list(LENGTH lines count)
  if(count GREATER 3)
    list(GET lines 3 epoch)
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  endif()
endif()
