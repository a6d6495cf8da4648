# The card purchase record in the hub's journal database: records, settlement rules, restarts.
ostrel_test(tst_cardpurchases
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_cardpurchases.cpp
  LIBS ostrel_hub ostrel_sync ostrel_hardcore ostrel_core ostrel_testsupport_core Qt5::Sql
  LABELS unit
  TIMEOUT 60)
