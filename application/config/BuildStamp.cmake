# Writes the build stamp header (version, commit, build time) of the bootstrap.
# cmake -DSOURCE_DIR= -DOUTPUT= -DGIT= [-DVERSION=] [-DBUILD_TIME=] [-DCOMMIT_HASH=] -P BuildStamp.cmake
# Empty values are taken from the checkout; the header is only rewritten when it changes.

if(NOT COMMIT_HASH)
  set(COMMIT_HASH "0000000000000000000000000000000000000000")
  if(GIT)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --verify -q HEAD
      OUTPUT_VARIABLE head RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND head MATCHES "^[0-9a-f]+$")
      set(COMMIT_HASH ${head})
    endif()
  endif()
endif()
string(TOLOWER "${COMMIT_HASH}" COMMIT_HASH)

if(NOT VERSION)
  set(VERSION 0)
  if(GIT)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-list --count HEAD
      OUTPUT_VARIABLE count RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND count MATCHES "^[0-9]+$")
      set(VERSION ${count})
    endif()
  endif()
endif()

# The build time stays that of the first build of a commit, so that an unchanged checkout
# does not relink every program on each build. string(TIMESTAMP) honours SOURCE_DATE_EPOCH.
set(key "${VERSION} ${COMMIT_HASH}")
if(NOT BUILD_TIME)
  if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND EXISTS ${OUTPUT})
    file(STRINGS ${OUTPUT} previous_key REGEX "^// stamp: ")
    file(STRINGS ${OUTPUT} previous_time REGEX "^#define ZORVANE_BUILD_TIME ")
    if(previous_key STREQUAL "// stamp: ${key}" AND previous_time MATCHES "\"([^\"]+)\"")
      set(BUILD_TIME ${CMAKE_MATCH_1})
    endif()
  endif()
  if(NOT BUILD_TIME)
    string(TIMESTAMP BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
  endif()
endif()

file(CONFIGURE OUTPUT ${OUTPUT} CONTENT [[
#pragma once
// Generated at build time (application/config/BuildStamp.cmake); do not edit.
// stamp: @key@
#define ZORVANE_BOOTSTRAP_VERSION "@VERSION@"
#define ZORVANE_COMMIT_HASH "@COMMIT_HASH@"
#define ZORVANE_BUILD_TIME "@BUILD_TIME@"
]] @ONLY)
