ostrel_fuzzer(fuzz_payonline SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_payonline.cpp LIBS ostrel_printers)
