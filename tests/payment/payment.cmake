# Bank card terminal and identifier reader, end to end through their simulators on pseudo-terminals.
ostrel_test(tst_ingenico SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_ingenico.cpp
            LIBS ostrel_payment ostrel_sim ostrel_hardcore ostrel_core ostrel_testsupport_pty Qt5::WebKitWidgets LABELS pty TIMEOUT 180)
ostrel_test(tst_tesselreader SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_tesselreader.cpp
            LIBS ostrel_payment ostrel_sim ostrel_hardcore ostrel_core ostrel_testsupport_pty LABELS pty TIMEOUT 120)
