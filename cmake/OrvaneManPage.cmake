# orvane-mcp(1), written at build time from what `orvane-mcp --help` prints
# (cmake/help_to_man.cmake), so the page and the program never disagree. Installed compressed,
# as Debian keeps manual pages, with the program.
find_program(ORVANE_GZIP gzip REQUIRED)
set(ORVANE_MAN_PAGE ${PROJECT_BINARY_DIR}/man/orvane-mcp.1)
add_custom_command(OUTPUT ${ORVANE_MAN_PAGE}.gz
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:orvane_mcp_cli> -DOUTPUT=${ORVANE_MAN_PAGE}
    -DNAME=orvane-mcp "-DSUMMARY=command-line client for MCP servers"
    "-DSOURCE=orvane ${PROJECT_VERSION}" -P ${CMAKE_CURRENT_LIST_DIR}/help_to_man.cmake
  COMMAND ${ORVANE_GZIP} -9nf ${ORVANE_MAN_PAGE}
  DEPENDS orvane_mcp_cli ${CMAKE_CURRENT_LIST_DIR}/help_to_man.cmake
  COMMENT "Writing the orvane-mcp(1) manual page"
  VERBATIM)
add_custom_target(orvane_man_page ALL DEPENDS ${ORVANE_MAN_PAGE}.gz)
install(FILES ${ORVANE_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

if(ORVANE_BUILD_TESTS)
  add_test(NAME help_to_man COMMAND ${CMAKE_COMMAND} -DWORK=${PROJECT_BINARY_DIR}/man/test
    -P ${CMAKE_CURRENT_LIST_DIR}/tests/help_to_man_test.cmake)
endif()
