ostrel_test(tst_transport SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_transport.cpp LIBS ostrel_sync ostrel_testsupport LABELS unit tls TIMEOUT 120)
