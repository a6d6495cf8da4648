ostrel_test(tst_printcore SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_printcore.cpp
            LIBS ostrel_printers ostrel_hardcore ostrel_core Qt5::Xml ostrel_testsupport_core LABELS unit TIMEOUT 60)
