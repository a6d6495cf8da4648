ostrel_test(tst_simtool SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_simtool.cpp LABELS pty TIMEOUT 60)
target_compile_definitions(tst_simtool PRIVATE OSTREL_SIM_TOOL="$<TARGET_FILE:ostrel-sim>")
add_dependencies(tst_simtool ostrel-sim)
