ostrel_test(tst_hubtool
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_hubtool.cpp
  LIBS ostrel_hubstore ostrel_sync ostrel_testsupport Qt5::Network
  LABELS unit tls
  TIMEOUT 120)
add_dependencies(tst_hubtool ostrel-hub)
target_compile_definitions(tst_hubtool PRIVATE OSTREL_HUB_BINARY="$<TARGET_FILE:ostrel-hub>")
