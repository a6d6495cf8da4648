# ostrel_library(<folder> [PUBLIC <targets...>] [PRIVATE <targets...>])
# One static library per src/ folder: every .cpp/.h/.ui/.qrc in the folder.
# PUBLIC: what the folder's headers include; PRIVATE: what only its sources use.
function(ostrel_library folder)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ostrel_library(${folder}): unexpected '${ARG_UNPARSED_ARGUMENTS}'; "
                        "list the dependencies under PUBLIC (what the headers include) and PRIVATE (the rest)")
  endif()
  file(GLOB _src CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h
    ${CMAKE_CURRENT_SOURCE_DIR}/*.ui ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  add_library(ostrel_${folder} STATIC ${_src})
  target_include_directories(ostrel_${folder} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
  # The shared settings stay public: the Qt definitions change what the headers' inline code means.
  target_link_libraries(ostrel_${folder} PUBLIC ostrel_settings ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# ostrel_test(<name> SOURCES <files...> LIBS <targets...> LABELS <labels...> [TIMEOUT s])
# One QtTest executable, registered with CTest, offscreen.
function(ostrel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # Sanitized code runs slower: ASan about twice, TSan several times.
  if(OSTREL_SANITIZE STREQUAL "address")
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 2")
  elseif(OSTREL_SANITIZE STREQUAL "thread")
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 4")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ostrel_settings Qt5::Test ${ARG_LIBS})
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY $<TARGET_FILE_DIR:${name}>)
  set_tests_properties(${name} PROPERTIES
    LABELS "${ARG_LABELS}"
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=0:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1")
  if(OSTREL_SANITIZE STREQUAL "thread")
    # Qt itself is not built with ThreadSanitizer; the file names the Qt internals it cannot follow.
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  endif()
endfunction()

# ostrel_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer target; only built with OSTREL_FUZZ=ON and clang.
function(ostrel_fuzzer name)
  if(NOT OSTREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ostrel_settings ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY OSTREL_FUZZERS ${name})
endfunction()

# ostrel_parts()
# Every subfolder of the current source folder holds *.cmake parts, each adding its own test,
# fuzz target or benchmark (ostrel_test, ostrel_fuzzer, add_executable). The parts are read in
# folder and file order; their programs are built into the matching subfolder of the build tree.
function(ostrel_parts)
  file(GLOB _parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cmake)
  list(SORT _parts)
  foreach(part ${_parts})
    get_filename_component(_dir ${part} DIRECTORY)
    file(RELATIVE_PATH _folder ${CMAKE_CURRENT_SOURCE_DIR} ${_dir})
    set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${_folder})
    include(${part})
  endforeach()
endfunction()
