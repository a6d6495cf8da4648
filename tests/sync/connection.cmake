ostrel_test(tst_connection SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_connection.cpp LIBS ostrel_sync ostrel_testsupport LABELS unit TIMEOUT 60)
