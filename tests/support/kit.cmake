# SPDX-License-Identifier: MIT
# The test kit: a raw client, the in-process servers, the greeting handler and
# its router, the requests the suites share, the
# expected answers and the Date mask. Free of GoogleTest, so that the fuzzers
# and the benchmarks link it too; each tree builds it against the library it
# tests (the fuzz tree against its instrumented copy).
set(GREETING_TEST_KIT_DIR ${CMAKE_CURRENT_LIST_DIR})

# greeting_test_kit(<target> <http library target>)
function(greeting_test_kit target http_library)
  add_library(${target} STATIC
      ${GREETING_TEST_KIT_DIR}/answers.cpp
      ${GREETING_TEST_KIT_DIR}/in_process_server.cpp
      ${GREETING_TEST_KIT_DIR}/raw_client.cpp
      ${GREETING_TEST_KIT_DIR}/requests.cpp
  )
  target_include_directories(${target} PUBLIC ${GREETING_TEST_KIT_DIR})
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(${target} PUBLIC ${http_library})
  target_compile_options(${target} PRIVATE ${GREETING_WARNINGS})
endfunction()
