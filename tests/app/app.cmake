ostrel_test(tst_startup SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_startup.cpp LIBS ostrel_app ostrel_core LABELS unit TIMEOUT 120)
target_compile_definitions(tst_startup PRIVATE OSTREL_BINARY="$<TARGET_FILE:ostrel>")
add_dependencies(tst_startup ostrel)

# Runs the real start-up in-process and answers the modal box it shows.
ostrel_test(tst_notconfigured SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_notconfigured.cpp LIBS ostrel_app ostrel_testsupport_core Qt5::Widgets LABELS unit TIMEOUT 60)

# The start-up with a damaged configuration file, in-process, answering the boxes it shows.
ostrel_test(tst_damagedconfig SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_damagedconfig.cpp LIBS ostrel_app ostrel_testsupport_core Qt5::Widgets LABELS unit TIMEOUT 60)

# Card-paid receipts and the purchases they settle, across a crash.
ostrel_test(tst_cardsettlement SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_cardsettlement.cpp
            LIBS ostrel_app ostrel_hub ostrel_printers ostrel_hardcore ostrel_core ostrel_testsupport_core LABELS unit TIMEOUT 60)
