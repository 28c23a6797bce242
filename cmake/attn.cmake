# attn_add_tests(<folder-prefix> LIBS <libs...>)
# One test executable per tests/*.cpp file, so a broken test file only breaks itself.
# DIR is the folder whose tests/ holds them (the current one by default);
# SOURCES join every test program of the folder; INCLUDES are added to their
# include path.
function(attn_add_tests prefix)
  cmake_parse_arguments(T "" "DIR" "LIBS;SOURCES;INCLUDES" ${ARGN})
  if(NOT T_DIR)
    set(T_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${T_DIR}/tests/*_test.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${src} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/testkit/src/default_root.cpp)
    target_include_directories(${target} PRIVATE ${T_INCLUDES})
    target_link_libraries(${target} PRIVATE ${T_LIBS} testkit GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "ATTN_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()

# attn_add_bench(<name> <sources...> LIBS <libs...>)
function(attn_add_bench name)
  if(NOT ATTN_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  add_executable(${name} ${B_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
