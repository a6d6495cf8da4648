ostrel_fuzzer(fuzz_utf8 SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_utf8.cpp LIBS ostrel_text)
