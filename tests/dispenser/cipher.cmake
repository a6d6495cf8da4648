ostrel_test(tst_cardcipher SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_cardcipher.cpp LIBS ostrel_dispenser LABELS unit TIMEOUT 30)
