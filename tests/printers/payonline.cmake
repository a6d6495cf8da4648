ostrel_test(tst_payonline SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_payonline.cpp
            LIBS ostrel_printers ostrel_sim LABELS pty TIMEOUT 240)
