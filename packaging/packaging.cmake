# SPDX-License-Identifier: MIT
# Installation, the service unit, the man page, the static build and the
# Debian package. Included by the top CMakeLists.txt once `greeting` exists.
include(GNUInstallDirs)

# The version: project(VERSION) for a tagged release, with a snapshot suffix
# from git between releases (packaging/version.cmake says how). Worked out
# again at every build, not only at configure time, so the binary's note, the
# package and its changelog follow the commit that was built. The two
# variables below replace it, for a build from sources without their history.
unset(GREETING_VERSION CACHE)  # a fixed version an older tree kept
set(GREETING_BUILD_VERSION "" CACHE STRING "The build's version; empty: from project(VERSION) and git")
set(GREETING_BUILD_REVISION "" CACHE STRING "The build's commit; empty: from git")
# Who answers for the package: its control file's Maintainer field and its
# changelog's sign-off both come from here.
set(GREETING_MAINTAINER "greeting developers <maintainers@greeting.example>"
    CACHE STRING "Maintainer of the Debian package, as: Name <address>")
# Where users report bugs (SECURITY.md says where vulnerabilities go): the
# man page and the SBOM name it. Packagers set it, with the maintainer, to
# their own; like the maintainer's, the default is under the reserved
# greeting.example domain.
set(GREETING_BUG_REPORT "mailto:bugs@greeting.example"
    CACHE STRING "Where bugs are reported, as a mailto: or https: URL")
set(GREETING_SOURCE_URL "https://git.greeting.example/greeting"
    CACHE STRING "Where the sources are published (the SBOM's vcs reference)")

# A fully static binary: no loader, no shared libraries, so it runs alone in an
# empty root or an empty container image. glibc 2.34 and later carry the
# thread functions in libc itself, so -static needs nothing more for them.
option(GREETING_STATIC "Link greeting fully statically" OFF)
if(GREETING_STATIC)
  target_link_options(greeting PRIVATE -static)
  # lintian takes any static binary in a package for an error; this one is
  # static on purpose, and its package says so.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides
       "# Linked statically on purpose: it runs in an empty root or image.\n"
       "greeting: statically-linked-binary [usr/bin/greeting]\n")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME greeting COMPONENT greeting)
endif()

# Everything that belongs on the operator's machine is the `greeting` install
# component; the package holds that component and nothing else.
# The installed binary is stripped, as in the package, whether or not
# `cmake --install --strip` is asked for: an operator's machine has no use for
# the symbols, and a plain install then gives the same binary the package does.
option(GREETING_INSTALL_STRIP "Strip greeting when installing it" ON)
if(GREETING_INSTALL_STRIP)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)" COMPONENT greeting)
endif()
install(TARGETS greeting RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT greeting)

# The unit names the binary by its installed path, which is known only at
# install time (`cmake --install --prefix`, or the package's /usr), so it is
# written then from packaging/greeting.service.
install(CODE "
  set(GREETING_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/greeting\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/greeting.service\")
  message(STATUS \"Installing: \${unit}\")
  file(READ \"${CMAKE_CURRENT_LIST_DIR}/greeting.service\" content)
  string(CONFIGURE \"\${content}\" content @ONLY)
  file(WRITE \"\${unit}\" \"\${content}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
" COMPONENT greeting)

# The man page, with the bug-report address filled in, compressed the way
# Debian ships man pages.
configure_file(${CMAKE_CURRENT_LIST_DIR}/greeting.1 ${CMAKE_CURRENT_BINARY_DIR}/greeting.1 @ONLY)
find_program(GREETING_GZIP gzip)
if(GREETING_GZIP)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/greeting.1.gz
    COMMAND ${GREETING_GZIP} -9nc ${CMAKE_CURRENT_BINARY_DIR}/greeting.1 > ${CMAKE_CURRENT_BINARY_DIR}/greeting.1.gz
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/greeting.1
    VERBATIM)
  add_custom_target(greeting-man ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/greeting.1.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/greeting.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT greeting)
else()
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/greeting.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT greeting)
endif()

# The version note linked into the server, the version cpack gives the
# package and the changelog, made at configure time and again at every build
# (each file rewritten only when its content changes, so an unchanged commit
# rebuilds nothing). The changelog is signed by the maintainer above.
set(greeting_version_command
    ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT_DIR=${CMAKE_CURRENT_BINARY_DIR}
    "-DMAINTAINER=${GREETING_MAINTAINER}" "-DBUILD_VERSION=${GREETING_BUILD_VERSION}"
    "-DBUILD_REVISION=${GREETING_BUILD_REVISION}" -P ${CMAKE_CURRENT_LIST_DIR}/version.cmake)
execute_process(COMMAND ${greeting_version_command} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "packaging/version.cmake failed")
endif()
file(STRINGS ${CMAKE_CURRENT_BINARY_DIR}/greeting-version.txt greeting_version_lines)
list(GET greeting_version_lines 0 GREETING_VERSION)
message(STATUS "greeting version ${GREETING_VERSION}")
add_custom_target(greeting-version
  COMMAND ${greeting_version_command}
  BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/greeting-version.cpp ${CMAKE_CURRENT_BINARY_DIR}/greeting-version.txt
             ${CMAKE_CURRENT_BINARY_DIR}/changelog
  COMMENT "Working out the build's version"
  VERBATIM)
target_sources(greeting PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/greeting-version.cpp)
add_dependencies(greeting greeting-version)

# The SBOM (packaging/sbom.cmake), beside the package cpack makes here:
# greeting.cdx.json. Made again whenever the binary is linked.
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/greeting.cdx.json
  COMMAND ${CMAKE_COMMAND} -DOUT=${CMAKE_CURRENT_BINARY_DIR}/greeting.cdx.json -DBINARY=$<TARGET_FILE:greeting>
          -DVERSION_FILE=${CMAKE_CURRENT_BINARY_DIR}/greeting-version.txt -DCXX=${CMAKE_CXX_COMPILER}
          -DCXX_VERSION=${CMAKE_CXX_COMPILER_VERSION} -DSTATIC=${GREETING_STATIC} -DREADELF=${CMAKE_READELF}
          "-DMAINTAINER=${GREETING_MAINTAINER}" "-DBUG_REPORT=${GREETING_BUG_REPORT}" "-DSOURCE_URL=${GREETING_SOURCE_URL}"
          -P ${CMAKE_CURRENT_LIST_DIR}/sbom.cmake
  DEPENDS greeting ${CMAKE_CURRENT_LIST_DIR}/sbom.cmake ${CMAKE_CURRENT_BINARY_DIR}/greeting-version.txt
  VERBATIM)
add_custom_target(greeting-sbom ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/greeting.cdx.json)

# The copyright file and the changelog Debian wants beside every package's
# files.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT greeting)
if(GREETING_GZIP)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
    COMMAND ${GREETING_GZIP} -9nc ${CMAKE_CURRENT_BINARY_DIR}/changelog > ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog
    VERBATIM)
  add_custom_target(greeting-changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
  add_dependencies(greeting-changelog greeting-version)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT greeting)
else()
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT greeting)
endif()

# The Debian package: `cpack -G DEB` in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME greeting)
set(CPACK_PACKAGE_VERSION ${GREETING_VERSION})
set(CPACK_PACKAGE_VENDOR "greeting developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "minimal HTTP/1.1 server that greets every request")
set(CPACK_PACKAGE_DESCRIPTION
    "greeting listens on TCP port 8080 on every local address and answers every\n"
    "request with the 12-byte plain-text body Hello World!. It reads no command\n"
    "line, no configuration and no environment. The package holds the binary,\n"
    "a hardened systemd unit and the man page.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};greeting;/")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GREETING_MAINTAINER}")
# The version and the file name are settled as cpack runs, from what the last
# build wrote (packaging/cpack-version.cmake): greeting_VERSION_ARCH.deb, and
# greeting-static_VERSION_ARCH.deb for the static build (the same package).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-version.cmake)
set(CPACK_GREETING_VERSION_FILE ${CMAKE_CURRENT_BINARY_DIR}/greeting-version.txt)
if(GREETING_STATIC)
  set(CPACK_GREETING_FILE_PREFIX greeting-static)
else()
  set(CPACK_GREETING_FILE_PREFIX greeting)
endif()
set(CPACK_GREETING_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
# Upgrades restart a running server, a removal stops it, a purge removes its
# enable links (each script says why).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(GREETING_STATIC)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  # The dynamic binary needs the C and C++ run-time libraries. dpkg-shlibdeps
  # (dpkg-dev) works out the exact versions; without it, a fixed list.
  # A cross build's libraries are no installed package's, so it takes the list.
  find_program(GREETING_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(GREETING_DPKG_SHLIBDEPS AND NOT CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
  endif()
endif()
include(CPack)
