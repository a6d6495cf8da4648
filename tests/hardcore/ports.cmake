ostrel_test(tst_ports SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_ports.cpp
  LIBS ostrel_sim ostrel_hardcore ostrel_core LABELS pty TIMEOUT 120)
