ostrel_fuzzer(fuzz_labelprinters SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_labelprinters.cpp LIBS ostrel_printers)
