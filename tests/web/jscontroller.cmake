ostrel_test(tst_jscontroller SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_jscontroller.cpp ${CMAKE_CURRENT_LIST_DIR}/webfixture.h
  LIBS ostrel_web ostrel_sim LABELS web TIMEOUT 180)
