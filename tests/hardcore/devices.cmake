# Device framework: device base, device map, cash devices, identifier and bank-card processors.
set(_dev ${CMAKE_CURRENT_LIST_DIR})
ostrel_test(tst_device SOURCES ${_dev}/tst_device.cpp ${_dev}/devicetest.h
            LIBS ostrel_hardcore ostrel_core ostrel_testsupport_core LABELS unit TIMEOUT 60)
ostrel_test(tst_devicethread SOURCES ${_dev}/tst_devicethread.cpp ${_dev}/devicetest.h
            LIBS ostrel_sim ostrel_hardcore ostrel_core ostrel_testsupport_core LABELS pty TIMEOUT 60)
ostrel_test(tst_devicemap SOURCES ${_dev}/tst_devicemap.cpp ${_dev}/devicetest.h
            LIBS ostrel_sim ostrel_hardcore ostrel_core Qt5::Widgets ostrel_testsupport_core LABELS pty TIMEOUT 60)
ostrel_test(tst_cash SOURCES ${_dev}/tst_cash.cpp ${_dev}/devicetest.h
            LIBS ostrel_hardcore ostrel_core ostrel_testsupport_core LABELS unit TIMEOUT 60)
ostrel_test(tst_idprocessors SOURCES ${_dev}/tst_idprocessors.cpp ${_dev}/devicetest.h
            LIBS ostrel_hardcore ostrel_core Qt5::Widgets ostrel_testsupport_core LABELS unit TIMEOUT 60)
ostrel_test(tst_deviceparams SOURCES ${_dev}/tst_deviceparams.cpp
            LIBS ostrel_hardcore ostrel_core LABELS unit TIMEOUT 60)
