# The bank terminal's relay: 1 MiB through WRITE/READ against a bare pty <-> loopback copy loop.
add_executable(bench_payment ${CMAKE_CURRENT_LIST_DIR}/bench_payment.cpp)
target_link_libraries(bench_payment PRIVATE ostrel_settings ostrel_sim ostrel_payment ostrel_hardcore ostrel_core)
