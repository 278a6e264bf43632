# Output-schema validation of hostile schema and result pairs of one message each.
orvane_add_bench(schema_hostile_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/schema_hostile.cpp
  LIBS orvane_mcp)
