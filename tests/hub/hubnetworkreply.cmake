ostrel_test(tst_hubnetworkreply
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_hubnetworkreply.cpp
  LIBS ostrel_hub ostrel_sync
  LABELS unit
  TIMEOUT 60)
