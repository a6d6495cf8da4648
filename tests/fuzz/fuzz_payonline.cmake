# The link source is compiled into the target itself, so that the fuzzer sees its coverage.
ostrel_fuzzer(fuzz_payonline SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_payonline.cpp
              ${CMAKE_SOURCE_DIR}/src/printers/payonlinelink.cpp LIBS ostrel_printers ostrel_hardcore)
