# cmake -P: writes the build identity (see build_info.cmake).
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse HEAD OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
if(failed)
  set(commit "unknown")
endif()
execute_process(COMMAND git -C ${SOURCE_DIR} status --porcelain --untracked-files=no OUTPUT_VARIABLE changes ERROR_QUIET)
set(dirty false)
if(NOT changes STREQUAL "")
  set(dirty true)
endif()
set(identity "{\"version\":\"${VERSION}\",\"commit\":\"${commit}\",\"dirty\":${dirty},\"target\":\"${TARGET}\"}")

# The pinned sources: whisper.cpp's for every build, and for the
# self-contained ones the Debian source packages and the compiler.
set(sources "")
macro(add_source name version file sha256)
  if(NOT sources STREQUAL "")
    string(APPEND sources ",")
  endif()
  string(APPEND sources "\n    {\"name\":\"${name}\",\"version\":\"${version}\",\"file\":\"${file}\",\"sha256\":\"${sha256}\"}")
endmacro()
foreach(list IN ITEMS speech-sources.txt zig-requirements.txt)
  if(list STREQUAL "zig-requirements.txt" AND NOT PORTABLE)
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/scripts/${list} lines REGEX "^[a-z].*==.*--hash=sha256:")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^([^=]+)==([^ ]+) --hash=sha256:([0-9a-f]+)" _ "${line}")
    add_source(${CMAKE_MATCH_1} ${CMAKE_MATCH_2} "PyPI" ${CMAKE_MATCH_3})
  endforeach()
endforeach()
if(PORTABLE)
  file(STRINGS ${SOURCE_DIR}/scripts/portable-sources.txt lines REGEX "^[a-z]")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^([^ ]+) +([^ ]+) +([^ ]+) +([0-9a-f]+)" _ "${line}")
    add_source(${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
  endforeach()
endif()

string(REPLACE "\"" "\\\"" identity_c "${identity}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.c.in ${OUTPUT_C} @ONLY)
file(CONFIGURE OUTPUT ${OUTPUT_JSON} CONTENT "{
  \"version\": \"${VERSION}\",
  \"commit\": \"${commit}\",
  \"dirty\": ${dirty},
  \"target\": \"${TARGET}\",
  \"sources\": [${sources}
  ]
}
")
