# SPDX-License-Identifier: MIT
# The build's version, worked out in one place for the binary, the package
# and the image. Run as a script:
#
#   cmake -P packaging/version.cmake                 prints the version of HEAD
#   cmake -DCOMMIT=REV -P packaging/version.cmake    ... of another commit
#   cmake -DOUT_DIR=DIR -DMAINTAINER=... -P packaging/version.cmake
#       writes DIR/greeting-version.cpp (the binary's version note),
#       DIR/greeting-version.txt (version and revision, for cpack) and
#       DIR/changelog, each only when its content changes
#
# project(VERSION) in the top CMakeLists.txt is the last release; its commit
# is tagged v<version> and builds as exactly that. Any other commit builds as
# <release>+git<commit date, UTC>.<commits in its history>.<short hash>,
# which dpkg orders after the release and, along a branch, each commit after
# the one before it: the date puts later work later, the count breaks ties
# within a day. A release bumps project(VERSION) and tags the commit. The
# count is of the commits the clone holds: packages come from full clones,
# not shallow ones.
#
# BUILD_VERSION and BUILD_REVISION, when set, are taken as they are: a build
# from sources without their history (the image's build stage) is told them.
if(NOT SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()
if(NOT COMMIT)
  set(COMMIT HEAD)
endif()

file(READ "${SOURCE_DIR}/CMakeLists.txt" top)
if(NOT top MATCHES "project\\(greeting VERSION ([0-9]+\\.[0-9]+\\.[0-9]+)")
  message(FATAL_ERROR "no project(greeting VERSION x.y.z) in ${SOURCE_DIR}/CMakeLists.txt")
endif()
set(release "${CMAKE_MATCH_1}")

function(git out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC git -C "${SOURCE_DIR}" ${ARGN}
                  OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)
    set(${out} "${text}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(version "${release}")
set(revision unknown)
find_program(GIT_COMMAND git)
if(GIT_COMMAND AND EXISTS "${SOURCE_DIR}/.git")
  git(hash rev-parse --verify -q "${COMMIT}^{commit}")
  if(hash)
    set(revision "${hash}")
    git(tag describe --tags --exact-match --match "v${release}" "${hash}")
    if(NOT tag STREQUAL "v${release}")
      git(date show -s --format=%cd --date=format-local:%Y%m%d "${hash}")
      git(count rev-list --count "${hash}")
      git(short rev-parse --short=12 "${hash}")
      set(version "${release}+git${date}.${count}.${short}")
    endif()
  endif()
endif()
if(BUILD_VERSION)
  set(version "${BUILD_VERSION}")
endif()
if(BUILD_REVISION)
  set(revision "${BUILD_REVISION}")
endif()

if(NOT OUT_DIR)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${version}")
  return()
endif()

# The note's descriptor: the text `strings` shows, NUL-ended, padded to 4.
set(GREETING_VERSION "${version}")
set(GREETING_REVISION "${revision}")
set(GREETING_MAINTAINER "${MAINTAINER}")
set(text "greeting ${version} (${revision})")
string(LENGTH "${text}" length)
math(EXPR GREETING_VERSION_NOTE_SIZE "${length} + 1")
math(EXPR GREETING_VERSION_NOTE_ROOM "(${length} + 4) / 4 * 4")
set(GREETING_VERSION_TEXT "${text}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/version.cpp.in" "${OUT_DIR}/greeting-version.cpp" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/changelog.in" "${OUT_DIR}/changelog" @ONLY)
file(CONFIGURE OUTPUT "${OUT_DIR}/greeting-version.txt" CONTENT "${version}\n${revision}\n")
