# Fuzz targets (libFuzzer, which clang provides): the ELF reader, the scenario reader and
# the option parser. Built in the sanitizer build (-DSANITIZE=ON) with clang; each kept
# corpus (fuzz/corpus/TARGET, where every input that once crashed a target stays as a
# regression case) is replayed by CTest, and scripts/fuzz.sh fuzzes for a bounded time.
if(NOT SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  return()
endif()
# The readers the targets exercise carry libFuzzer's coverage counters, so that it can tell
# which inputs reach new code in them (the rest of the sanitizer build goes without).
set_source_files_properties(
  ${CMAKE_SOURCE_DIR}/bench/cpu/elf_image.cpp ${CMAKE_SOURCE_DIR}/bench/lab/scenario.cpp
  ${CMAKE_SOURCE_DIR}/bench/lab/toml_reader.cpp ${CMAKE_SOURCE_DIR}/bench/lab/expectation_reader.cpp
  ${CMAKE_SOURCE_DIR}/bench/sim/duration.cpp ${CMAKE_SOURCE_DIR}/bench/cli/options.cpp
  PROPERTIES COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
foreach(target elf scenario options)
  add_executable(${target}_fuzz ${CMAKE_CURRENT_LIST_DIR}/${target}_fuzz.cpp)
  target_compile_options(${target}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(${target}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target}_fuzz PRIVATE bench_cli)
  add_test(NAME fuzz.${target}.corpus
           COMMAND ${target}_fuzz -runs=0 ${CMAKE_CURRENT_LIST_DIR}/corpus/${target}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endforeach()
