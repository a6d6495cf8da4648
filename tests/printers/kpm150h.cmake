ostrel_test(tst_kpm150h SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_kpm150h.cpp
            LIBS ostrel_printers ostrel_sim ostrel_hardcore ostrel_core ostrel_testsupport_pty LABELS pty TIMEOUT 180)
