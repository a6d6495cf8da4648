add_executable(bench_sync_dump ${CMAKE_CURRENT_LIST_DIR}/bench_dump.cpp ${CMAKE_CURRENT_LIST_DIR}/journalmessage.h)
target_link_libraries(bench_sync_dump PRIVATE ostrel_settings ostrel_sync)
