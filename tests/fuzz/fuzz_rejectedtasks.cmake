ostrel_fuzzer(fuzz_rejectedtasks SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_rejectedtasks.cpp LIBS ostrel_printers)
