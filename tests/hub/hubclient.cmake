# The workstation process that the power-cut test kills.
add_executable(journalwriter ${CMAKE_CURRENT_LIST_DIR}/journalwriter.cpp)
target_link_libraries(journalwriter PRIVATE ostrel_settings ostrel_hub ostrel_core)
ostrel_test(tst_hubclient
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_hubclient.cpp ${CMAKE_CURRENT_LIST_DIR}/hubtestfixture.h
  LIBS ostrel_hub ostrel_printers ostrel_hardcore ostrel_core ostrel_hubserver ostrel_hubstore
       ostrel_testsupport_core Qt5::Network Qt5::Sql
  LABELS tls
  TIMEOUT 240)
target_compile_definitions(tst_hubclient PRIVATE OSTREL_JOURNAL_WRITER="$<TARGET_FILE:journalwriter>")
add_dependencies(tst_hubclient journalwriter)
