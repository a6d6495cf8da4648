# The page's objects live as long as the page: script connections end with it.
ostrel_test(tst_pageobjects SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_pageobjects.cpp
  LIBS ostrel_testsupport_web ostrel_hub ostrel_printers ostrel_hardcore ostrel_core Qt5::WebKit LABELS web TIMEOUT 180)
