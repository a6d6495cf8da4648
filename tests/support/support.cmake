# Fixtures the suites share.
# ostrel_testsupport: Qt only (environment, Qt message capture, a spy for signals from other
# threads), usable by the sync tests.
# ostrel_testsupport_core: the temporary home, the window on the log, and the pseudo-terminal rig
# (a header, for the suites that link a driver library).
set(_sup ${CMAKE_CURRENT_LIST_DIR})
add_library(ostrel_testsupport STATIC
  ${_sup}/env.h ${_sup}/env.cpp ${_sup}/messagecapture.h ${_sup}/messagecapture.cpp
  ${_sup}/threadspy.h)
target_include_directories(ostrel_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(ostrel_testsupport PUBLIC ostrel_settings Qt5::Core)

add_library(ostrel_testsupport_core STATIC
  ${_sup}/testhome.h ${_sup}/testhome.cpp ${_sup}/logtail.h ${_sup}/logtail.cpp ${_sup}/ptyrig.h)
target_link_libraries(ostrel_testsupport_core PUBLIC ostrel_testsupport ostrel_core)

# ostrel_testsupport_web: the web shell in an offscreen QtWebKit page with recording devices.
if(TARGET ostrel_web)
  add_library(ostrel_testsupport_web STATIC ${_sup}/webfixture.h ${_sup}/webfixture.cpp)
  target_link_libraries(ostrel_testsupport_web PUBLIC ostrel_testsupport_core ostrel_web ostrel_hub ostrel_printers Qt5::Test
    ostrel_hardcore ostrel_sync Qt5::WebKitWidgets)
endif()
