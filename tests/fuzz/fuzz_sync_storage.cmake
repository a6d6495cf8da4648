ostrel_fuzzer(fuzz_sync_storage SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_sync_storage.cpp LIBS ostrel_sync)
