ostrel_test(tst_keyboard SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_keyboard.cpp LIBS ostrel_web ostrel_testsupport_core LABELS web TIMEOUT 60)
