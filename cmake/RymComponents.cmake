# rym_component(name): adds <name>.cpp to the library and, when tests are built,
# <name>_test.cpp as the test executable <folder>_<name>_test.
function(rym_component name)
  target_sources(rym PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  if(RYM_BUILD_TESTS)
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    rym_test(${folder}_${name}_test ${name}_test.cpp)
  endif()
endfunction()

# rym_test(target sources...): a GoogleTest executable linked against the library.
function(rym_test target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE rym::rym rym_build_flags GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
