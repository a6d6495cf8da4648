# The demo end to end: scripts/run.sh prepares the hub and the simulators, the real start-up runs
# in-process against them.
ostrel_test(tst_demo SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_demo.cpp LIBS ostrel_app ostrel_web LABELS pty tls web TIMEOUT 240)
target_compile_definitions(tst_demo PRIVATE OSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" OSTREL_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(tst_demo ostrel-hub ostrel-sim ostrel-mkconfig)
