# Soak: thousands of stdio sessions and HTTP requests, a share hostile; not a
# timed benchmark, but a check that nothing accumulates (run by CI in short).
add_executable(soak_server soak_server.cpp)
target_link_libraries(soak_server PRIVATE nlohmann_json::nlohmann_json)
orvane_apply_options(soak_server)

add_executable(soak soak.cpp)
target_link_libraries(soak PRIVATE orvane_mcp vesk_transport)
target_include_directories(soak PRIVATE ${PROJECT_SOURCE_DIR})
orvane_apply_options(soak)
target_compile_definitions(soak PRIVATE ORVANE_SOAK_SERVER="$<TARGET_FILE:soak_server>")
add_dependencies(soak soak_server)
