# A few seconds of each libFuzzer target when clang with libFuzzer is available (skipped
# otherwise); longer runs: scripts/fuzz.sh <target> <seconds>. Objects stay in the build tree so
# that later runs only link (and ccache, when present, skips unchanged compiles).
find_program(ORVANE_CLANGXX NAMES clang++)
if(ORVANE_CLANGXX)
  foreach(target IN ITEMS sse_framer response_head endpoint json_limits schema_validation event_stream
                          hook_request)
    add_test(NAME fuzz_smoke_${target}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/fuzz.sh ${target} 3)
    set_tests_properties(fuzz_smoke_${target} PROPERTIES TIMEOUT 180 LABELS fuzz
      SKIP_RETURN_CODE 77
      ENVIRONMENT "CLANGXX=${ORVANE_CLANGXX};FUZZ_BUILD_DIR=${CMAKE_BINARY_DIR}/fuzz")
  endforeach()
endif()
