ostrel_test(tst_webwindow SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_webwindow.cpp ${CMAKE_CURRENT_LIST_DIR}/webfixture.h
  LIBS ostrel_web LABELS web TIMEOUT 180)
