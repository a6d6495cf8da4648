ostrel_test(tst_scriptguard SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_scriptguard.cpp
  LIBS ostrel_testsupport_web ostrel_core Qt5::WebKitWidgets LABELS web TIMEOUT 120)
