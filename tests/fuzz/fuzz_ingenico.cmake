ostrel_fuzzer(fuzz_ingenico SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ingenico.cpp ${CMAKE_CURRENT_LIST_DIR}/memoryport.h
              LIBS ostrel_payment ostrel_hardcore)
