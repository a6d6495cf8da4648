ostrel_test(tst_tsc SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_tsc.cpp
            LIBS ostrel_printers ostrel_sim LABELS pty TIMEOUT 180)
