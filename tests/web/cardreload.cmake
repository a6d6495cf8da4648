# A cache reload while the terminal simulator runs a card purchase the page started.
ostrel_test(tst_cardreload SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_cardreload.cpp
  LIBS ostrel_testsupport_web ostrel_payment ostrel_sim ostrel_hub ostrel_printers ostrel_hardcore ostrel_core
       Qt5::WebKit
  LABELS web pty TIMEOUT 120)
