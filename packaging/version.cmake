# SPDX-License-Identifier: MIT
# The build's version, worked out in one place for the binary, the package
# and the image. Run as a script:
#
#   cmake -P packaging/version.cmake                 prints the version of HEAD
#   cmake -DFORM=tag -P packaging/version.cmake      ... as an image tag
#   cmake -DFORM=epoch -P packaging/version.cmake    ... the commit's time, in
#                                                    seconds (SOURCE_DATE_EPOCH)
#   cmake -DCOMMIT=REV -P packaging/version.cmake    ... of another commit
#   cmake -DOUT_DIR=DIR -DMAINTAINER=... -P packaging/version.cmake
#       writes DIR/greeting-version.cpp (the binary's version note),
#       DIR/greeting-version.txt (version, revision, image tag and time, for
#       cpack and the SBOM) and DIR/changelog, each only when its content
#       changes
#
# project(VERSION) in the top CMakeLists.txt is the last release; its commit
# is tagged v<version> and builds as exactly that. Any other commit builds as
# <release>+git<commit date, UTC>.<commits in its history>.<short hash>,
# which dpkg orders after the release and, along a branch, each commit after
# the one before it: the date puts later work later, the count breaks ties
# within a day. A release bumps project(VERSION) and tags the commit.
#
# A shallow clone doesn't hold the history to count: it builds as
# <release>+git<date>~shallow.<short hash>, which orders by its date but below
# every counted build of that day. Sources without git at all (a tarball of
# `git archive`) build as <release>~unknown, below the release and never
# equal to it: nothing says which commit they are.
#
# An image tag can't hold `+` or `~`: the tag form has `.` for `+` and `-`
# for `~` (1.0.0.git20261221.172.03702c768507), so each version has a tag of
# its own, and a tag, once pushed, is never the name of another build.
#
# The time (SOURCE_DATE_EPOCH for the package's file times and the image's
# layer) is the commit's; without git, SOURCE_DATE_EPOCH from the
# environment, else the time of CMakeLists.txt, which `git archive` sets to
# the commit's.
#
# BUILD_VERSION and BUILD_REVISION, when set, are taken as they are: a build
# from sources without their history (the image's build stage) is told them.
cmake_minimum_required(VERSION 3.25)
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

set(version "${release}~unknown")
set(revision unknown)
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT epoch MATCHES "^[0-9]+$")
  file(TIMESTAMP "${SOURCE_DIR}/CMakeLists.txt" epoch "%s" UTC)
endif()
find_program(GIT_COMMAND git)
if(GIT_COMMAND AND EXISTS "${SOURCE_DIR}/.git")
  git(hash rev-parse --verify -q "${COMMIT}^{commit}")
  if(hash)
    set(revision "${hash}")
    set(version "${release}")
    git(epoch show -s --format=%ct "${hash}")
    git(tag describe --tags --exact-match --match "v${release}" "${hash}")
    if(NOT tag STREQUAL "v${release}")
      git(date show -s --format=%cd --date=format-local:%Y%m%d "${hash}")
      git(short rev-parse --short=12 "${hash}")
      git(shallow rev-parse --is-shallow-repository)
      if(shallow STREQUAL "false")
        git(count rev-list --count "${hash}")
        set(version "${release}+git${date}.${count}.${short}")
      else()
        set(version "${release}+git${date}~shallow.${short}")
      endif()
    endif()
  endif()
endif()
if(BUILD_VERSION)
  set(version "${BUILD_VERSION}")
endif()
if(BUILD_REVISION)
  set(revision "${BUILD_REVISION}")
endif()
string(REPLACE "+" "." tag "${version}")
string(REPLACE "~" "-" tag "${tag}")

if(NOT OUT_DIR)
  if(FORM STREQUAL "tag")
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${tag}")
  elseif(FORM STREQUAL "epoch")
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${epoch}")
  else()
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${version}")
  endif()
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
# The changelog's entry is dated by the commit, so that two builds of one
# commit write the same one.
set(saved "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP GREETING_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/changelog.in" "${OUT_DIR}/changelog" @ONLY)
file(CONFIGURE OUTPUT "${OUT_DIR}/greeting-version.txt" CONTENT "${version}\n${revision}\n${tag}\n${epoch}\n")
