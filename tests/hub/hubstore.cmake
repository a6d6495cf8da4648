ostrel_test(tst_hubstore
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_hubstore.cpp
  LIBS ostrel_hubstore ostrel_testsupport Qt5::Sql
  LABELS unit
  TIMEOUT 120)
