# A loyalty card issued from a page script through the demo application's loyalty.js.
ostrel_test(tst_ddmpage SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_ddmpage.cpp
            LIBS ostrel_testsupport_web ostrel_dispenser ostrel_sim LABELS web TIMEOUT 180)
target_compile_definitions(tst_ddmpage PRIVATE OSTREL_DEMO_WEBAPP_DIR="${CMAKE_SOURCE_DIR}/demo/webapp")
