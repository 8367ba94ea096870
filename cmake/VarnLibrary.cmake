# varn_library(<name> [DEPS targets...])
# Every library folder holds its sources and unit tests side by side: the sources (any depth,
# except files ending in _test.cpp and main.cpp) become a static library, and the *_test.cpp
# files become one GoogleTest executable registered with CTest.
function(varn_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    add_executable(${name}-tests ${tests})
    target_link_libraries(${name}-tests PRIVATE ${name} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "VARN_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()
