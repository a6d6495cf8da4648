ostrel_fuzzer(fuzz_hubjournal SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_hubjournal.cpp LIBS ostrel_hub)
