ostrel_fuzzer(fuzz_variantfile SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_variantfile.cpp LIBS ostrel_core)
