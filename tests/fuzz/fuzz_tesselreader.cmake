ostrel_fuzzer(fuzz_tesselreader SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_tesselreader.cpp ${CMAKE_CURRENT_LIST_DIR}/memoryport.h
              LIBS ostrel_payment ostrel_hardcore)
