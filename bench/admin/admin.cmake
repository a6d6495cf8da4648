if(TARGET ostrel_admin AND TARGET ostrel_sim)
  add_executable(bench_admin ${CMAKE_CURRENT_LIST_DIR}/bench_admin.cpp)
  target_link_libraries(bench_admin PRIVATE ostrel_settings ostrel_admin ostrel_printers ostrel_sim ostrel_hardcore ostrel_core)
endif()
