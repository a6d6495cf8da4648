ostrel_fuzzer(fuzz_sync_recv SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_sync_recv.cpp LIBS ostrel_sync)
if(OSTREL_FUZZ AND TARGET fuzz_sync_recv)
  # Coverage feedback from the protocol code itself, not only from the harness.
  target_compile_options(ostrel_sync PRIVATE -fsanitize=fuzzer-no-link)
endif()
