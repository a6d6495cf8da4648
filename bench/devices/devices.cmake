# Device map start-up over pseudo-terminals and the cost of the error set.
add_executable(bench_devices ${CMAKE_CURRENT_LIST_DIR}/bench_devices.cpp)
target_link_libraries(bench_devices PRIVATE ostrel_settings ostrel_sim ostrel_hardcore ostrel_core Qt5::Widgets)
