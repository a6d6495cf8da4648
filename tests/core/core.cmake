ostrel_test(tst_core SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_core.cpp LIBS ostrel_core ostrel_testsupport_core LABELS unit)
ostrel_test(tst_systemd SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_systemd.cpp LIBS ostrel_core LABELS unit)
