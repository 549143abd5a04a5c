# SPDX-License-Identifier: MIT
# What a cross build (cmake/aarch64-linux-gnu.cmake) adds, included by the top
# CMakeLists.txt once everything else is there.

# The static server beside the default one, as greeting-static: the image for
# another architecture is made around it, with no step that would have to run
# that architecture's programs here (packaging/Dockerfile.prebuilt).
if(NOT GREETING_STATIC)
  add_executable(greeting-static main.cpp ${CMAKE_BINARY_DIR}/greeting-version.cpp)
  target_link_libraries(greeting-static PRIVATE http::http)
  target_compile_options(greeting-static PRIVATE ${GREETING_WARNINGS})
  target_link_options(greeting-static PRIVATE -static)
  add_dependencies(greeting-static greeting-version)
endif()

# libFuzzer has no runtime for the target here: each harness is built with a
# plain driver instead (fuzz/seed_runner.cpp) and run once over its seed
# corpus, a test per harness (fuzz_seeds.parser, ...), under the emulator.
if(BUILD_TESTING AND TARGET greeting_test_kit)
  foreach(harness parser engine url)
    add_executable(fuzz_${harness}_seeds fuzz/fuzz_${harness}.cpp fuzz/check.cpp fuzz/seed_runner.cpp)
    target_link_libraries(fuzz_${harness}_seeds PRIVATE greeting_test_kit)
    target_compile_options(fuzz_${harness}_seeds PRIVATE ${GREETING_WARNINGS})
    add_test(NAME fuzz_seeds.${harness} COMMAND fuzz_${harness}_seeds ${PROJECT_SOURCE_DIR}/fuzz/corpus/${harness})
  endforeach()
endif()
