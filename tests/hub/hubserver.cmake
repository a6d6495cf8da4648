ostrel_test(tst_hubserver
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_hubserver.cpp ${CMAKE_CURRENT_LIST_DIR}/hubtestfixture.h
  LIBS ostrel_hubserver ostrel_hubstore ostrel_sync ostrel_core ostrel_testsupport_core Qt5::Network
  LABELS tls
  TIMEOUT 120)
