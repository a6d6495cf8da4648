ostrel_test(tst_adminwindow
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_adminwindow.cpp ${CMAKE_CURRENT_LIST_DIR}/adminfixture.h
  LIBS ostrel_app ostrel_admin ostrel_web ostrel_hub ostrel_printers ostrel_hardcore ostrel_core ostrel_sim
       ostrel_testsupport_core
  LABELS pty
  TIMEOUT 180)
# The collection and the dashboard against the project's own hub over TLS.
ostrel_test(tst_adminhub
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_adminhub.cpp ${CMAKE_CURRENT_LIST_DIR}/adminfixture.h
  LIBS ostrel_admin ostrel_hub ostrel_sync ostrel_printers ostrel_hardcore ostrel_core ostrel_sim
       ostrel_hubserver ostrel_hubstore ostrel_testsupport_core Qt5::Network
  LABELS tls
  TIMEOUT 180)
target_include_directories(tst_adminhub PRIVATE ${CMAKE_SOURCE_DIR}/tests/hub)
