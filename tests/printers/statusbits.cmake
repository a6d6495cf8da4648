ostrel_test(tst_statusbits SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_statusbits.cpp
            LIBS ostrel_printers ostrel_hardcore ostrel_core ostrel_testsupport_core LABELS unit TIMEOUT 60)
