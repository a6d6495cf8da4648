if(TARGET ostrel_hub AND TARGET ostrel_hubserver)
  # The workstation process that the power-cut test kills.
  add_executable(journalwriter ${CMAKE_CURRENT_LIST_DIR}/journalwriter.cpp)
  target_link_libraries(journalwriter PRIVATE ostrel_settings ostrel_hub ostrel_printers)
  ostrel_test(tst_hubclient
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_hubclient.cpp ${CMAKE_CURRENT_LIST_DIR}/hubtestfixture.h
    LIBS ostrel_hub ostrel_hubserver ostrel_printers ostrel_testsupport_core Qt5::Network
    LABELS tls
    TIMEOUT 240)
  target_compile_definitions(tst_hubclient PRIVATE OSTREL_JOURNAL_WRITER="$<TARGET_FILE:journalwriter>")
  add_dependencies(tst_hubclient journalwriter)
endif()
