ostrel_test(tst_sync_model SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_syncmodel.cpp
  LIBS ostrel_sync ostrel_testsupport Qt5::Xml LABELS unit TIMEOUT 60)
