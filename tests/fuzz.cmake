# A few seconds of each libFuzzer target when clang with libFuzzer is available (skipped
# otherwise); longer runs: scripts/fuzz.sh <target> <seconds>. Objects stay in the build tree so
# that later runs only link (and ccache, when present, skips unchanged compiles).
find_program(ORVANE_CLANGXX NAMES clang++)
if(ORVANE_CLANGXX)
  # The targets are named once, in scripts/fuzz.sh; a change there configures again.
  set(fuzz_script ${PROJECT_SOURCE_DIR}/scripts/fuzz.sh)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${fuzz_script})
  execute_process(COMMAND bash ${fuzz_script} list OUTPUT_VARIABLE fuzz_targets
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(fuzz_targets UNIX_COMMAND "${fuzz_targets}")
  foreach(target IN LISTS fuzz_targets)
    add_test(NAME fuzz_smoke_${target} COMMAND ${fuzz_script} ${target} 3)
    set_tests_properties(fuzz_smoke_${target} PROPERTIES TIMEOUT 180 LABELS fuzz
      SKIP_RETURN_CODE 77
      ENVIRONMENT "CLANGXX=${ORVANE_CLANGXX};FUZZ_BUILD_DIR=${CMAKE_BINARY_DIR}/fuzz")
  endforeach()
endif()
