add_executable(bench_hub ${CMAKE_CURRENT_LIST_DIR}/bench_hub.cpp)
target_include_directories(bench_hub PRIVATE ${CMAKE_SOURCE_DIR}/tests/hub)
target_link_libraries(bench_hub PRIVATE ostrel_settings ostrel_hub ostrel_sync ostrel_core ostrel_hubserver ostrel_hubstore
                                        ostrel_testsupport_core Qt5::Network Qt5::Sql)
