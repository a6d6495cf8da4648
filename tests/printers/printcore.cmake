ostrel_test(tst_printcore SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_printcore.cpp
            LIBS ostrel_printers ostrel_testsupport_core LABELS unit TIMEOUT 60)
