# vellane_fuzz_target(NAME SOURCE LIBRARIES lib... [SEEDS DIR]): a libFuzzer
# program and its test, a minute's run from the seed corpus DIR (if any);
# new inputs go to the build folder.
function(vellane_fuzz_target name source)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "SEEDS" "LIBRARIES")
  add_executable(${name} ${source})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name} COMMAND ${name} -max_total_time=60 -timeout=5 -rss_limit_mb=2048 ${corpus} ${arg_SEEDS})
endfunction()
