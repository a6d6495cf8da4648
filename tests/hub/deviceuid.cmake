ostrel_test(tst_deviceuid
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_deviceuid.cpp
  LIBS ostrel_hub ostrel_core ostrel_testsupport_core
  LABELS unit
  TIMEOUT 60)
