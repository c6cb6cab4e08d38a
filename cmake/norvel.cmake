option(NORVEL_STRICT "fail on components whose sources are missing" OFF)

# True when every listed source exists (generated sources are in the binary
# tree and are always taken as present). While several people work in one
# tree a half-added folder only warns, unless NORVEL_STRICT is on.
function(norvel_sources_exist out)
  set(ok TRUE)
  foreach(src ${ARGN})
    if(IS_ABSOLUTE ${src})
      if(NOT src MATCHES "^${CMAKE_BINARY_DIR}" AND NOT EXISTS ${src})
        set(ok FALSE)
      endif()
    elseif(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      set(ok FALSE)
    endif()
  endforeach()
  if(NOT ok)
    if(NORVEL_STRICT)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: missing sources among ${ARGN}")
    endif()
    message(WARNING "${CMAKE_CURRENT_SOURCE_DIR}: skipping a target with missing sources")
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# norvel_test(<name> [ONE_PROCESS] SOURCES ... LIBS ...): one gtest binary per folder, registered
# with CTest. ONE_PROCESS runs the whole binary as one test, for suites that start a heavy peer
# once for all their tests.
function(norvel_test name)
  if(NOT NORVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "ONE_PROCESS" "" "SOURCES;LIBS" ${ARGN})
  norvel_sources_exist(ok ${T_SOURCES})
  if(NOT ok)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The thread sanitizer cannot see inside the libraries Debian ships
  # uninstrumented; testing/tsan.supp says which and why.
  set(props)
  if(NORVEL_SANITIZE STREQUAL "thread")
    # The sanitizer holds a signal until the thread calls into instrumented
    # code, which a script's busy loop never does; the script engine then
    # polls for its stop requests instead of being signalled. For the same
    # reason its collector, which stops threads by signal to scan them, can
    # wait for ever on a thread spinning inside the engine, so it collects on
    # the script's own thread. Test discovery flattens a list of variables
    # in a property, so these two go through env.
    list(APPEND props ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/tsan.supp")
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
                 env JSC_usePollingTraps=true JSC_useConcurrentGC=false)
  elseif(NORVEL_SANITIZE STREQUAL "address")
    # Undefined behaviour fails the test rather than only printing;
    # testing/ubsan.supp names the one report from an uninstrumented library.
    list(APPEND props ENVIRONMENT
         "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=${PROJECT_SOURCE_DIR}/testing/ubsan.supp")
  endif()
  if(T_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${props})
  endif()
endfunction()
