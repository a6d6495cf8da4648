ostrel_test(tst_webwindow SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_webwindow.cpp
  LIBS ostrel_testsupport_web ostrel_printers ostrel_hardcore ostrel_core Qt5::WebKit LABELS web TIMEOUT 180)
target_compile_definitions(tst_webwindow PRIVATE OSTREL_DEMO_WEBAPP_DIR="${CMAKE_SOURCE_DIR}/demo/webapp")
