# Device page: construction until the port list, driver list and table are filled.
add_executable(bench_config ${CMAKE_CURRENT_LIST_DIR}/bench_config.cpp)
target_link_libraries(bench_config PRIVATE ostrel_settings ostrel_config ostrel_printers ostrel_sim ostrel_hardcore ostrel_core)
