# A kiosk's busy days in compressed time: the real workstation start-up against the demo's hub and
# simulators (scripts/run.sh --devices-only), driven through the demo application round after round,
# with resident memory, descriptors, threads, log and journal sampled; and a bare web view loading
# the same pages as the baseline (a child run of the same program).
add_executable(bench_soak ${CMAKE_CURRENT_LIST_DIR}/bench_soak.cpp)
target_link_libraries(bench_soak PRIVATE ostrel_settings ostrel_app ostrel_web ostrel_hub ostrel_sync Qt5::WebKitWidgets)
target_compile_definitions(bench_soak PRIVATE OSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                              OSTREL_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_soak ostrel-hub ostrel-sim ostrel-mkconfig)
