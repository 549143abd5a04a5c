# SPDX-License-Identifier: MIT
# The software bill of materials of the built server, as CycloneDX 1.5 JSON:
# the server itself (version, commit, licence, where its source and its bug
# reports go), and what its build put into the binary besides our own code:
# the C library, the C++ standard library and the compiler's run-time
# library, linked in statically (GREETING_STATIC) or needed as shared
# libraries, each by the Debian package that provided it and its version; and
# the compiler that built it, which the binary doesn't contain (scope
# "excluded"). Run by the build (target greeting-sbom) after the binary is
# linked:
#
#   cmake -DOUT=FILE -DBINARY=FILE -DVERSION_FILE=FILE -DCXX=... -DCXX_VERSION=...
#         -DSTATIC=ON|OFF -DREADELF=... -DMAINTAINER=... -DBUG_REPORT=URL -DSOURCE_URL=URL
#         -P packaging/sbom.cmake
#
# Its time is the commit's, and nothing in it names the build tree, so two
# builds of one commit write the same file. On a system without dpkg the
# libraries are named by what the compiler says of itself.
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${VERSION_FILE}" lines)
list(GET lines 0 version)
list(GET lines 1 revision)
list(GET lines 3 epoch)
set(saved "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP timestamp "%Y-%m-%dT%H:%M:%SZ" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved}")

find_program(DPKG_QUERY dpkg-query)
find_program(DPKG dpkg)
set(arch "")
if(DPKG)
  execute_process(COMMAND ${DPKG} --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

# package_of(PATH OUT_NAME OUT_VERSION): the Debian package that holds PATH
# (as it is, or under /usr merged or not), and its version; empty without dpkg.
function(package_of path out_name out_version)
  set(${out_name} "" PARENT_SCOPE)
  set(${out_version} "" PARENT_SCOPE)
  if(NOT DPKG_QUERY)
    return()
  endif()
  file(REAL_PATH "${path}" real)
  string(REGEX REPLACE "^/usr/" "/" unmerged "${real}")
  foreach(candidate "${real}" "${unmerged}" "${path}")
    execute_process(COMMAND ${DPKG_QUERY} -S "${candidate}" OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0 AND owner MATCHES "^([^:,]+)")
      set(name "${CMAKE_MATCH_1}")
      execute_process(COMMAND ${DPKG_QUERY} -W -f=\${Version} "${name}" OUTPUT_VARIABLE v ERROR_QUIET)
      set(${out_name} "${name}" PARENT_SCOPE)
      set(${out_version} "${v}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# What the link took besides our objects: for a static binary the archives
# the compiler links by default; for a dynamic one each shared library the
# binary needs, and the compiler's run-time archive, which is linked in
# either way.
if(STATIC)
  set(files libstdc++.a libgcc.a libgcc_eh.a libc.a)
  set(linkage static)
else()
  set(files "")
  set(dynamic "")
  if(READELF)
    execute_process(COMMAND ${READELF} -d "${BINARY}" OUTPUT_VARIABLE dynamic ERROR_QUIET)
  endif()
  string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
  foreach(entry IN LISTS needed)
    string(REGEX REPLACE "Shared library: \\[(.*)\\]" "\\1" lib "${entry}")
    list(APPEND files "${lib}")
  endforeach()
  list(APPEND files libgcc.a)
  set(linkage dynamic)
endif()

# The JSON is written by hand: every value here is a name, a version or a
# URL, and quote() escapes what JSON needs escaped in them.
function(quote out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()
function(purl out name v)
  string(REPLACE "+" "%2B" v "${v}")
  string(REPLACE ":" "%3A" v "${v}")
  set(${out} "pkg:deb/debian/${name}@${v}?arch=${arch}" PARENT_SCOPE)
endfunction()

set(components "")
set(refs "")
set(seen "")
foreach(file IN LISTS files)
  execute_process(COMMAND ${CXX} -print-file-name=${file} OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(file MATCHES "\\.a$")
    set(how static)
  else()
    set(how dynamic)
  endif()
  package_of("${path}" name v)
  if(NOT name)
    # No dpkg: the library by its own name, the version the compiler's.
    string(REGEX REPLACE "(\\.so.*|\\.a)$" "" name "${file}")
    set(v "${CXX_VERSION}")
    set(id "${name}@${v}")
    set(extra "")
  else()
    set(id "${name}@${v}")
    purl(p "${name}" "${v}")
    quote(p "${p}")
    set(extra ", \"purl\": ${p}")
  endif()
  if(id IN_LIST seen)
    continue()
  endif()
  list(APPEND seen "${id}")
  quote(qname "${name}")
  quote(qv "${v}")
  quote(qid "${id}")
  quote(qfile "${file}")
  string(APPEND components
    "    {\"type\": \"library\", \"bom-ref\": ${qid}, \"name\": ${qname}, \"version\": ${qv}${extra}, \"scope\": \"required\",\n"
    "     \"properties\": [{\"name\": \"greeting:linkage\", \"value\": \"${how}\"}, {\"name\": \"greeting:file\", \"value\": ${qfile}}]},\n")
  list(APPEND refs "${qid}")
endforeach()

# The compiler: what built it, not part of it.
package_of("${CXX}" cname cv)
if(NOT cname)
  get_filename_component(cname "${CXX}" NAME)
  set(cv "${CXX_VERSION}")
  set(cextra "")
else()
  purl(p "${cname}" "${cv}")
  quote(p "${p}")
  set(cextra ", \"purl\": ${p}")
endif()
quote(qcname "${cname}")
quote(qcv "${cv}")
quote(qcid "${cname}@${cv}")
quote(qcxxv "${CXX_VERSION}")
string(APPEND components
  "    {\"type\": \"application\", \"bom-ref\": ${qcid}, \"name\": ${qcname}, \"version\": ${qcv}${cextra}, \"scope\": \"excluded\",\n"
  "     \"description\": \"the C++ compiler that built the server\",\n"
  "     \"properties\": [{\"name\": \"greeting:compiler-version\", \"value\": ${qcxxv}}]}\n")

# The document's serial number follows from what it describes.
string(UUID serial NAMESPACE 6ba7b811-9dad-11d1-80b4-00c04fd430c8 NAME "greeting ${version} ${revision} ${linkage}" TYPE SHA1)
string(REGEX REPLACE "^(.*) <(.*)>$" "\\1" supplier "${MAINTAINER}")
string(REGEX REPLACE "^(.*) <(.*)>$" "\\2" contact "${MAINTAINER}")
foreach(v version revision supplier contact SOURCE_URL BUG_REPORT timestamp)
  quote(q_${v} "${${v}}")
endforeach()
list(JOIN refs ", " depends)
string(REPLACE "+" "%2B" purl_version "${version}")
string(REPLACE "~" "%7E" purl_version "${purl_version}")
set(json "{
  \"bomFormat\": \"CycloneDX\",
  \"specVersion\": \"1.5\",
  \"serialNumber\": \"urn:uuid:${serial}\",
  \"version\": 1,
  \"metadata\": {
    \"timestamp\": ${q_timestamp},
    \"tools\": {\"components\": [{\"type\": \"application\", \"name\": \"greeting packaging/sbom.cmake\", \"version\": ${q_version}}]},
    \"supplier\": {\"name\": ${q_supplier}, \"contact\": [{\"email\": ${q_contact}}]},
    \"component\": {
      \"type\": \"application\", \"bom-ref\": \"greeting\", \"name\": \"greeting\", \"version\": ${q_version},
      \"description\": \"minimal HTTP/1.1 server that greets every request, linked ${linkage}ally\",
      \"licenses\": [{\"license\": {\"id\": \"MIT\"}}],
      \"purl\": \"pkg:generic/greeting@${purl_version}\",
      \"externalReferences\": [{\"type\": \"vcs\", \"url\": ${q_SOURCE_URL}}, {\"type\": \"issue-tracker\", \"url\": ${q_BUG_REPORT}}],
      \"properties\": [{\"name\": \"greeting:revision\", \"value\": ${q_revision}}, {\"name\": \"greeting:linkage\", \"value\": \"${linkage}\"}]
    }
  },
  \"components\": [
${components}  ],
  \"dependencies\": [{\"ref\": \"greeting\", \"dependsOn\": [${depends}]}]
}
")
# Rewritten only when it changes, like the version files.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL json)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${json}")
