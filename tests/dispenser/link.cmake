# Card dispenser: the link and the card operations through the simulator on a pseudo-terminal.
set(_ddm ${CMAKE_CURRENT_LIST_DIR})
ostrel_test(tst_ddmlink SOURCES ${_ddm}/tst_ddmlink.cpp ${_ddm}/ddmrig.h ${_ddm}/../hardcore/devicetest.h
            LIBS ostrel_dispenser ostrel_sim ostrel_hardcore ostrel_core ostrel_testsupport_core LABELS pty TIMEOUT 120)
ostrel_test(tst_ddmcards SOURCES ${_ddm}/tst_ddmcards.cpp ${_ddm}/ddmrig.h ${_ddm}/../hardcore/devicetest.h
            LIBS ostrel_dispenser ostrel_sim ostrel_hardcore ostrel_core ostrel_testsupport_core LABELS pty TIMEOUT 180)
