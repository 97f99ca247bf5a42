# Run at every build (cmake -P): writes the commit and the build date into
# OUT, touching it only when they changed. Reads SOURCE_DIR and OUT.
# The date honours SOURCE_DATE_EPOCH (reproducible builds), else today in UTC.
set(commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE head
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE head_failed ERROR_QUIET)
  if(NOT head_failed AND head)
    set(commit "${head}")
    execute_process(COMMAND ${GIT_EXECUTABLE} diff --quiet HEAD --
                    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE dirty ERROR_QUIET)
    if(dirty)
      string(APPEND commit "-dirty")
    endif()
  endif()
endif()
string(TIMESTAMP date "%Y-%m-%d" UTC)
set(text "// Written by cmake/QvBuildStamp.cmake at build time.
namespace quorvantis::app {
extern const char* const kBuildCommit;
extern const char* const kBuildDate;
const char* const kBuildCommit = \"${commit}\";
const char* const kBuildDate = \"${date}\";
}  // namespace quorvantis::app
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUT}" "${text}")
endif()
