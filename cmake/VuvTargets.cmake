# Each source folder has its own CMakeLists.txt that adds its sources to a
# target (target_sources(vuv_objects ...) or target_sources(VuvPlatform ...)).
function(vuv_add_folders parent)
  foreach(dir ${ARGN})
    if(parent)
      set(path ${parent}/${dir})
    else()
      set(path ${dir})
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${path}/CMakeLists.txt)
      add_subdirectory(${path})
    endif()
  endforeach()
endfunction()

# vuv_test(NAME <name> LABEL <folder> SOURCES <files...> [LIBS <libs...>])
# A GoogleTest program linked with the static library and the platform.
function(vuv_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE vuv_static GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  target_compile_definitions(${T_NAME} PRIVATE VUV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                               VUV_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
  gtest_discover_tests(${T_NAME} PROPERTIES LABELS ${T_LABEL} DISCOVERY_TIMEOUT 60)
endfunction()
