# Configuration mode: the window, the hub, device and printer pages, the parameter dialogs.
ostrel_test(tst_configwindow
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_configwindow.cpp ${CMAKE_SOURCE_DIR}/tests/hardcore/devicetest.h
  LIBS ostrel_config ostrel_printers ostrel_payment ostrel_sim ostrel_hardcore ostrel_core ostrel_testsupport_core LABELS pty TIMEOUT 120)
target_include_directories(tst_configwindow PRIVATE ${CMAKE_SOURCE_DIR}/tests)
