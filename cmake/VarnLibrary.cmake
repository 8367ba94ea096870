# varn_library(<name> [DEPS targets...])
# Every library folder holds its sources and unit tests side by side: the sources (any depth,
# except files ending in _test.cpp and main.cpp) become a static library, and the *_test.cpp
# files become one GoogleTest executable registered with CTest.

# With unity builds (VARN_UNITY_BUILD) a target's files are compiled in batches that share one
# anonymous namespace, so two files of a target must not give a file-local name (helper function,
# constant, using-declaration) two meanings. These files still do, and are compiled on their own;
# renaming the clash takes a file off the list. Paths are relative to the source root.
set(VARN_UNITY_SEPARATE
    varn-codec/manifest_test.cpp
    varn-codec/version_id_test.cpp
    varn-core/engine/engine.cpp
    varn-core/engine/load_test.cpp
    varn-core/engine/sweep.cpp
    varn-core/engine/view_state_test.cpp
    varn-core/graph/graph_queries_test.cpp
    varn-core/store/attestation_files.cpp
    varn-core/store/attestation_files_test.cpp
    varn-core/store/custody_files_test.cpp
    varn-core/store/escrow_release_test.cpp
    varn-core/store/grant_files_test.cpp
    varn-core/store/pack.cpp
    varn-core/store/position_files_test.cpp
    varn-core/store/position_records_test.cpp
    varn-core/store/quarantine_files_test.cpp
    varn-core/store/state_files_test.cpp
    varn-core/store/store_lock.cpp
    varn-identity/peers_test.cpp
    varn-identity/regrant_bundle_test.cpp
    varn-identity/seed_seal_test.cpp
    varn-identity/sshsig.cpp
    tests/cli/rotate_test.cpp
    tests/cli/verify_test.cpp)

# Marks the listed files among `sources` (absolute paths) to stay out of unity batches.
function(varn_unity_separate)
  foreach(src ${ARGN})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    if(rel IN_LIST VARN_UNITY_SEPARATE)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(varn_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  varn_unity_separate(${sources})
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
    varn_unity_separate(${tests})
    add_executable(${name}-tests ${tests})
    target_link_libraries(${name}-tests PRIVATE ${name} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "VARN_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()
