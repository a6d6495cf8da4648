ostrel_fuzzer(fuzz_cacheindex SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_cacheindex.cpp LIBS ostrel_hub)
