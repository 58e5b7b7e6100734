# Shared build helpers.

# dumvel_test(NAME sources... LIBS libs...): one GoogleTest executable run by ctest as a whole.
function(dumvel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "DUMVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};DUMVEL_BINARY_DIR=${PROJECT_BINARY_DIR}"
    TIMEOUT ${DUMVEL_TEST_TIMEOUT})
  dumvel_test_cost(${name})
endfunction()

# dumvel_test_cost(NAME): the test's cost from DUMVEL_TEST_COSTS (tests/CMakeLists.txt), so
# ctest starts it early.
function(dumvel_test_cost name)
  foreach(entry ${DUMVEL_TEST_COSTS})
    if(entry MATCHES "^${name}=([0-9]+)$")
      set_tests_properties(${name} PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
endfunction()

# dumvel_test_uses_keyring(NAME): the test runs the program with the system store. The suite
# gives every test one session keyring and the program's entries there have fixed names, so
# such tests take turns: one's sign-out or fresh database key never lands in another's run.
function(dumvel_test_uses_keyring name)
  if(TEST ${name})
    set_property(TEST ${name} APPEND PROPERTY RESOURCE_LOCK session_keyring)
  endif()
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt,
# so each subsystem plugs in without touching a shared list.
function(dumvel_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# dumvel_library(NAME LIBS libs...): a static library of every .cpp in the current folder
# (not its subfolders), with src/ as the include root.
function(dumvel_library name)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    # A folder whose code has not landed yet still gives a linkable target.
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()

# dumvel_glob_test(NAME LIBS libs...): one test executable of every .cpp in the current folder.
function(dumvel_glob_test name)
  cmake_parse_arguments(G "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(sources)
    dumvel_test(${name} SOURCES ${sources} LIBS ${G_LIBS})
  endif()
endfunction()
