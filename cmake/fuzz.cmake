# Replay of the fuzz targets: every tests/fuzz/<target>_fuzz.cpp is linked
# with the replay driver and becomes the test fuzz_replay_<target>, which runs
# each input kept in tests/fuzz/corpus/<target>/ once (seeds and every input a
# fuzzing run found). The coverage-guided build of the same targets is
# scripts/fuzz, with clang and libFuzzer.
if(NOT KESTROVA_TESTS)
  return()
endif()

file(GLOB FUZZ_TARGET_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
if(NOT FUZZ_TARGET_SOURCES)
  return()
endif()

add_library(kestrova_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
foreach(fuzz_source ${FUZZ_TARGET_SOURCES})
  get_filename_component(fuzz_file ${fuzz_source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" fuzz_target ${fuzz_file})
  add_executable(${fuzz_file}_replay ${fuzz_source} $<TARGET_OBJECTS:kestrova_fuzz_replay_main>)
  target_link_libraries(${fuzz_file}_replay PRIVATE kestrova_core)
  target_include_directories(${fuzz_file}_replay PRIVATE ${CMAKE_SOURCE_DIR})
  add_test(NAME fuzz_replay_${fuzz_target}
           COMMAND ${fuzz_file}_replay ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${fuzz_target})
  set_tests_properties(fuzz_replay_${fuzz_target} PROPERTIES LABELS fuzz)
endforeach()
