# KPM150H: font download against a bare write, and receipt latency against a direct write.
add_executable(bench_kpm150h ${CMAKE_CURRENT_LIST_DIR}/bench_kpm150h.cpp)
target_link_libraries(bench_kpm150h PRIVATE ostrel_settings ostrel_printers ostrel_sim ostrel_hardcore ostrel_core)
