ostrel_fuzzer(fuzz_hubpath SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_hubpath.cpp LIBS ostrel_hubstore)
