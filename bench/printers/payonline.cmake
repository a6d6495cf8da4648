# Fiscal receipt through the register simulator: the driver against a bare client that sends the
# same frames with the same handshake; a third side pays the receipt with a recorded card purchase.
add_executable(bench_payonline ${CMAKE_CURRENT_LIST_DIR}/bench_payonline.cpp)
target_link_libraries(bench_payonline PRIVATE ostrel_settings ostrel_app ostrel_printers ostrel_hub ostrel_sim ostrel_hardcore ostrel_core)
