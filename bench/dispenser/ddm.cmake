# One loyalty card issue through the dispenser simulator: the driver against a bare client that
# sends the same frames.
add_executable(bench_ddm ${CMAKE_CURRENT_LIST_DIR}/bench_ddm.cpp)
target_link_libraries(bench_ddm PRIVATE ostrel_settings ostrel_dispenser ostrel_sim ostrel_hardcore ostrel_core)
