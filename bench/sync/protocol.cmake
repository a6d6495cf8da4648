# Journal and file transfer over loopback TLS, and message parsing against QXmlStreamReader alone.
add_executable(bench_sync_protocol ${CMAKE_CURRENT_LIST_DIR}/bench_protocol.cpp)
target_link_libraries(bench_sync_protocol PRIVATE ostrel_settings ostrel_sync)
