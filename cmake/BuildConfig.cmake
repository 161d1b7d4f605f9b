# Build settings: the values that differ between builds and channels. Each is a cache
# variable (-D on the cmake command line); the defaults build a bootstrap that runs against
# the local demo content service and sends no error reports.

set(ZORVANE_VERSION "" CACHE STRING
  "Bootstrap version, a decimal build number (empty: the number of commits up to git HEAD, 0 outside a checkout)")
set(ZORVANE_BUILD_TIME "" CACHE STRING
  "Build time, UTC ISO 8601 such as 2026-12-18T21:08:41Z (empty: SOURCE_DATE_EPOCH when set, else the first build of the current commit)")
set(ZORVANE_COMMIT_HASH "" CACHE STRING
  "Commit the bootstrap is built from, 40 hex digits (empty: git HEAD, 40 zeros outside a checkout)")
set(ZORVANE_UPDATE_MANIFEST_URL
  "http://127.0.0.1:8765/v1/products/launcher/5fa973ec1684803ab6812f763bb2fe8e7359dddc/linux.json"
  CACHE STRING "Product manifest of the launcher on the content-delivery service")
set(ZORVANE_HELP_URL "https://help.zorvane.example/launcher" CACHE STRING "The launcher's help page")
set(ZORVANE_JAVA_MAIN_CLASS "net.zorvane.launcher.Main" CACHE STRING "Entry class of the legacy launcher jar")
set(ZORVANE_GAME_DATA_FOLDER_NAME "zorvane" CACHE STRING "The game's folder in the application-data directory")
set(ZORVANE_SECOND_GAME_DATA_FOLDER_NAME "zorvane_kestrune" CACHE STRING "The second game data folder name")
set(ZORVANE_SENTRY_HOST "" CACHE STRING "Host of the error-reporting service (empty: no reports are sent)")
set(ZORVANE_SENTRY_PROJECT_ID "" CACHE STRING "Error-reporting project number (empty: no reports are sent)")
set(ZORVANE_SENTRY_PUBLIC_KEY "" CACHE STRING
  "Public client key of the error-reporting project, 32 hex digits (empty: no reports are sent)")
set(ZORVANE_PRODUCT_MANIFEST_MAX_BYTES "16777216" CACHE STRING
  "Largest product manifest the bootstrap accepts, in bytes")
set(ZORVANE_MANIFEST_TIMEOUT_SECONDS "60" CACHE STRING
  "Longest one attempt to fetch a product or release manifest may take, in seconds")
# The default is a throw-away development key; its secret half is a test fixture
# (tests/logging/fixtures/log_data_secret.key). A release passes the key of the real reader.
set(ZORVANE_LOG_DATA_PUBLIC_KEY "da3bad1ee0b24698a057f70347a62c61ce9d3300575f5adbe72893e7ac93fe75" CACHE STRING
  "Public key of the one reader of hidden log data, 64 hex digits")
set(ZORVANE_LOG_DATA_CONTEXT "zvlogdat" CACHE STRING
  "Context of hidden log data, exactly 8 characters, shared with its reader")
# The default is a throw-away development key; its secret half is demo/dev-signing.key, which
# the demo and the tests sign with. A release passes the public half of its own offline key
# (zorvane-publish keygen); two keys while one replaces the other. Empty: product manifests
# are not verified (no signature is fetched).
set(ZORVANE_MANIFEST_PUBLIC_KEYS "32380a8fae6a671a9dc2a0950b0f0efcf493f17c47412f57f47aa0ecf15c91a0" CACHE STRING
  "Ed25519 public keys (64 hex digits each, separated by ; or ,) that may sign product manifests; empty: no verification")
set(ZORVANE_COMPONENT_NAMES "launcher-bootstrap;launcher-core-v2;launcher-core;launcher-java;jre-x64;jre-x86"
  CACHE STRING "Component names the bootstrap reads from a product manifest; the publisher refuses others")

function(zorvane_check_setting name regex what)
  if(NOT "${${name}}" MATCHES "${regex}")
    message(FATAL_ERROR "${name} must be ${what}, not '${${name}}'")
  endif()
endfunction()
zorvane_check_setting(ZORVANE_VERSION "^[0-9]*$" "a decimal number or empty")
zorvane_check_setting(ZORVANE_BUILD_TIME "^([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z)?$"
  "UTC ISO 8601 with seconds and Z, or empty")
zorvane_check_setting(ZORVANE_COMMIT_HASH "^([0-9a-fA-F]+)?$" "40 hex digits or empty")
zorvane_check_setting(ZORVANE_SENTRY_PROJECT_ID "^[0-9]*$" "a decimal number or empty")
zorvane_check_setting(ZORVANE_SENTRY_PUBLIC_KEY "^([0-9a-fA-F]+)?$" "32 hex digits or empty")
zorvane_check_setting(ZORVANE_LOG_DATA_PUBLIC_KEY "^[0-9a-fA-F]+$" "64 hex digits")
zorvane_check_setting(ZORVANE_PRODUCT_MANIFEST_MAX_BYTES "^[1-9][0-9]*$" "a positive decimal number")
zorvane_check_setting(ZORVANE_MANIFEST_TIMEOUT_SECONDS "^[1-9][0-9]*$" "a positive decimal number")
string(LENGTH "${ZORVANE_COMMIT_HASH}" commit_length)
string(LENGTH "${ZORVANE_LOG_DATA_PUBLIC_KEY}" key_length)
string(LENGTH "${ZORVANE_LOG_DATA_CONTEXT}" context_length)
string(LENGTH "${ZORVANE_SENTRY_PUBLIC_KEY}" sentry_key_length)
if(NOT (commit_length EQUAL 0 OR commit_length EQUAL 40))
  message(FATAL_ERROR "ZORVANE_COMMIT_HASH must be 40 hex digits or empty")
endif()
if(NOT key_length EQUAL 64)
  message(FATAL_ERROR "ZORVANE_LOG_DATA_PUBLIC_KEY must be 64 hex digits")
endif()
if(NOT context_length EQUAL 8)
  message(FATAL_ERROR "ZORVANE_LOG_DATA_CONTEXT must be exactly 8 characters")
endif()
if(NOT (sentry_key_length EQUAL 0 OR sentry_key_length EQUAL 32))
  message(FATAL_ERROR "ZORVANE_SENTRY_PUBLIC_KEY must be 32 hex digits or empty")
endif()
string(REPLACE "," ";" manifest_public_keys "${ZORVANE_MANIFEST_PUBLIC_KEYS}")
set(MANIFEST_PUBLIC_KEYS_LITERAL "")
foreach(key IN LISTS manifest_public_keys)
  string(STRIP "${key}" key)
  if(key STREQUAL "")
    continue()
  endif()
  if(NOT key MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "ZORVANE_MANIFEST_PUBLIC_KEYS must hold 64 hex digits per key, not '${key}'")
  endif()
  string(LENGTH "${key}" manifest_key_length)
  if(NOT manifest_key_length EQUAL 64)
    message(FATAL_ERROR "ZORVANE_MANIFEST_PUBLIC_KEYS must hold 64 hex digits per key, not '${key}'")
  endif()
  string(TOLOWER "${key}" key)
  string(APPEND MANIFEST_PUBLIC_KEYS_LITERAL "\"${key}\", ")
endforeach()
if(ZORVANE_COMPONENT_NAMES STREQUAL "" OR ZORVANE_COMPONENT_NAMES MATCHES "[^A-Za-z0-9._;-]")
  message(FATAL_ERROR "ZORVANE_COMPONENT_NAMES must be a ;-list of names of A-Z a-z 0-9 . _ -")
endif()

# Settings become C string literals.
function(zorvane_c_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# The log-data settings, for the log in the core library.
zorvane_c_string(LOG_DATA_PUBLIC_KEY_LITERAL "${ZORVANE_LOG_DATA_PUBLIC_KEY}")
zorvane_c_string(LOG_DATA_CONTEXT_LITERAL "${ZORVANE_LOG_DATA_CONTEXT}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/common/generated/logging/LogDataSettings.h CONTENT [[
#pragma once
// Generated from the build settings (cmake/BuildConfig.cmake); do not edit.
#define ZORVANE_LOG_DATA_PUBLIC_KEY @LOG_DATA_PUBLIC_KEY_LITERAL@
#define ZORVANE_LOG_DATA_CONTEXT @LOG_DATA_CONTEXT_LITERAL@
]] @ONLY)

# The fixed settings of the bootstrap configuration.
foreach(setting UPDATE_MANIFEST_URL HELP_URL JAVA_MAIN_CLASS GAME_DATA_FOLDER_NAME SECOND_GAME_DATA_FOLDER_NAME
    SENTRY_HOST SENTRY_PROJECT_ID SENTRY_PUBLIC_KEY)
  zorvane_c_string(${setting}_LITERAL "${ZORVANE_${setting}}")
endforeach()
set(BOOTSTRAP_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated/bootstrap)
file(CONFIGURE OUTPUT ${BOOTSTRAP_GENERATED_DIR}/BootstrapSettings.h CONTENT [[
#pragma once
// Generated from the build settings (cmake/BuildConfig.cmake); do not edit.
#define ZORVANE_UPDATE_MANIFEST_URL @UPDATE_MANIFEST_URL_LITERAL@
#define ZORVANE_HELP_URL @HELP_URL_LITERAL@
#define ZORVANE_JAVA_MAIN_CLASS @JAVA_MAIN_CLASS_LITERAL@
#define ZORVANE_GAME_DATA_FOLDER_NAME @GAME_DATA_FOLDER_NAME_LITERAL@
#define ZORVANE_SECOND_GAME_DATA_FOLDER_NAME @SECOND_GAME_DATA_FOLDER_NAME_LITERAL@
#define ZORVANE_SENTRY_HOST @SENTRY_HOST_LITERAL@
#define ZORVANE_SENTRY_PROJECT_ID @SENTRY_PROJECT_ID_LITERAL@
#define ZORVANE_SENTRY_PUBLIC_KEY @SENTRY_PUBLIC_KEY_LITERAL@
#define ZORVANE_PRODUCT_MANIFEST_MAX_BYTES @ZORVANE_PRODUCT_MANIFEST_MAX_BYTES@ull
#define ZORVANE_MANIFEST_TIMEOUT_SECONDS @ZORVANE_MANIFEST_TIMEOUT_SECONDS@ll
#define ZORVANE_MANIFEST_PUBLIC_KEYS {@MANIFEST_PUBLIC_KEYS_LITERAL@}
]] @ONLY)

# Version, commit and build time come from the checkout at build time, so a new commit needs
# no fresh configure; the header is rewritten only when a value changes.
find_program(ZORVANE_GIT git)
add_custom_target(bootstrap_build_stamp
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${BOOTSTRAP_GENERATED_DIR}/BootstrapBuildStamp.h
    -DGIT=${ZORVANE_GIT}
    -DVERSION=${ZORVANE_VERSION}
    -DBUILD_TIME=${ZORVANE_BUILD_TIME}
    -DCOMMIT_HASH=${ZORVANE_COMMIT_HASH}
    -P ${CMAKE_SOURCE_DIR}/application/config/BuildStamp.cmake
  BYPRODUCTS ${BOOTSTRAP_GENERATED_DIR}/BootstrapBuildStamp.h
  COMMENT "Build stamp of the bootstrap"
  VERBATIM)

add_library(bootstrap_config STATIC ${CMAKE_SOURCE_DIR}/application/config/BootstrapConfig.cpp)
add_dependencies(bootstrap_config bootstrap_build_stamp)
target_include_directories(bootstrap_config PUBLIC ${CMAKE_SOURCE_DIR}/application PRIVATE ${BOOTSTRAP_GENERATED_DIR})
