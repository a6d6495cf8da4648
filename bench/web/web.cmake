# Start page load from the hub client's cache against a bare web view reading the same files from
# disk, and the workstation's resident memory with the demo page shown.
add_executable(bench_web ${CMAKE_CURRENT_LIST_DIR}/bench_web.cpp)
target_link_libraries(bench_web PRIVATE ostrel_settings ostrel_web ostrel_hub ostrel_sync ostrel_hardcore ostrel_core Qt5::Test)
target_compile_definitions(bench_web PRIVATE OSTREL_DEMO_WEBAPP_DIR="${CMAKE_SOURCE_DIR}/demo/webapp")
