# Serial port latency and throughput over a pseudo-terminal pair.
add_executable(bench_ports ${CMAKE_CURRENT_LIST_DIR}/bench_ports.cpp)
target_link_libraries(bench_ports PRIVATE ostrel_settings ostrel_sim ostrel_hardcore)
