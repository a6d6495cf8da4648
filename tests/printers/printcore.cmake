ostrel_test(tst_printcore SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_printcore.cpp
            LIBS ostrel_printers LABELS unit TIMEOUT 60)
