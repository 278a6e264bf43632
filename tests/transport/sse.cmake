# Event-stream framer: stream tables, split and model comparisons, lifecycle.
orvane_add_test(sse_framer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sse_framer_test.cpp
  # orvane_asio only so that the shared test precompiled header (built with Asio's
  # definitions) applies; the framer itself uses no Asio.
  LIBS vesk_transport orvane_asio
  TIMEOUT 120)

# A short fuzzing run of the framer when clang with libFuzzer is available; longer runs:
# tests/transport/fuzz/run_sse_fuzz.sh <seconds>.
find_program(ORVANE_CLANGXX NAMES clang++)
if(ORVANE_CLANGXX)
  add_test(NAME sse_framer_fuzz_smoke COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_sse_fuzz.sh 3)
  set_tests_properties(sse_framer_fuzz_smoke PROPERTIES TIMEOUT 60 LABELS fuzz
    SKIP_RETURN_CODE 77 ENVIRONMENT CLANGXX=${ORVANE_CLANGXX})
endif()
