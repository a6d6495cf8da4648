ostrel_test(tst_jscontroller SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_jscontroller.cpp
  LIBS ostrel_testsupport_web ostrel_printers ostrel_hardcore ostrel_core ostrel_sim LABELS web TIMEOUT 180)
