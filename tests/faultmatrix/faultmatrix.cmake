# The workstation process that the fault matrix kills and starts again (test-only, never part of
# the program).
add_executable(faultmatrix-station ${CMAKE_CURRENT_LIST_DIR}/station.cpp)
target_link_libraries(faultmatrix-station PRIVATE ostrel_settings ostrel_app ostrel_admin ostrel_web ostrel_hub ostrel_printers
  ostrel_payment ostrel_hardcore ostrel_core Qt5::Widgets)

# The money invariant under every fault of the table at every step of a cash and a card sale. One
# executable, as ostrel_test makes it, run as two CTest entries (one sale each), so that a parallel
# ctest runs the two halves side by side.
add_executable(tst_faultmatrix ${CMAKE_CURRENT_LIST_DIR}/tst_faultmatrix.cpp)
target_link_libraries(tst_faultmatrix PRIVATE ostrel_settings Qt5::Test ostrel_sim ostrel_printers ostrel_core
  ostrel_hubserver ostrel_hubstore ostrel_hub ostrel_testsupport_core Qt5::Network Qt5::Xml)
target_include_directories(tst_faultmatrix PRIVATE ${CMAKE_SOURCE_DIR}/tests/hub)
target_compile_definitions(tst_faultmatrix PRIVATE OSTREL_FAULTMATRIX_STATION="$<TARGET_FILE:faultmatrix-station>")
add_dependencies(tst_faultmatrix faultmatrix-station)
set(_fm_env "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=0:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1")
if(OSTREL_SANITIZE STREQUAL "thread")
  list(APPEND _fm_env "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
endif()
foreach(_fm_sale cash card)
  add_test(NAME tst_faultmatrix_${_fm_sale} COMMAND tst_faultmatrix ${_fm_sale}Sale
           WORKING_DIRECTORY $<TARGET_FILE_DIR:tst_faultmatrix>)
  set_tests_properties(tst_faultmatrix_${_fm_sale} PROPERTIES LABELS "pty;tls" TIMEOUT 300 ENVIRONMENT "${_fm_env}")
endforeach()
