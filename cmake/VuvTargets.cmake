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

# vuv_fuzz(NAME <name> LABEL <folder> SOURCES <files...> CORPUS <dir> MAX_LEN <bytes> [LIBS <libs...>])
# A libFuzzer target (LLVMFuzzerTestOneInput) with its committed corpus. In the
# fuzz build (VUV_FUZZ, make fuzz) it is a fuzzer that scripts/fuzz.sh runs; in
# every other build it is a test that feeds each corpus file to the target once,
# so that the seeds and the inputs of mended faults keep running under the
# sanitizers.
function(vuv_fuzz)
  cmake_parse_arguments(F "" "NAME;LABEL;CORPUS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE vuv_static ${F_LIBS})
  if(VUV_FUZZ)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets ${F_NAME})
    set_property(GLOBAL APPEND PROPERTY VUV_FUZZ_LIST "${F_NAME} $<TARGET_FILE:${F_NAME}> ${F_CORPUS} ${F_MAX_LEN}")
  else()
    target_sources(${F_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz_replay.cpp)
    add_test(NAME ${F_NAME}_corpus COMMAND ${F_NAME} ${F_CORPUS})
    set_tests_properties(${F_NAME}_corpus PROPERTIES LABELS ${F_LABEL})
  endif()
endfunction()
