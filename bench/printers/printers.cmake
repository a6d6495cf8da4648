# Receipt printing latency: PrinterDevice::Print to the last byte at the simulator, against a
# direct write of the same bytes.
add_executable(bench_printers ${CMAKE_CURRENT_LIST_DIR}/bench_printers.cpp)
target_link_libraries(bench_printers PRIVATE ostrel_settings ostrel_printers ostrel_sim ostrel_hardcore ostrel_core)
