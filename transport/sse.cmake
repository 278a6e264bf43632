# The event-stream framer: no libcurl, no Asio.
target_sources(vesk_transport PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sse_framer.cpp)
