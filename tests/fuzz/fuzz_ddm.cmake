ostrel_fuzzer(fuzz_ddm SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ddm.cpp LIBS ostrel_dispenser ostrel_hardcore)
