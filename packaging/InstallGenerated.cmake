# Runs at install time: the metainfo and the Debian changelog carry the build number and
# build time, which are only known once the build has written its stamp.
#   STAMP      the build stamp header (BootstrapBuildStamp.h)
#   SOURCE     this folder
#   WORK       a folder of the build tree for the generated files
#   APP_ID, HELP_URL, DOC_DIR

file(STRINGS "${STAMP}" lines REGEX "^#define ZORVANE_")
set(ZORVANE_PACKAGE_VERSION "")
foreach(line IN LISTS lines)
  if(line MATCHES "^#define ZORVANE_BOOTSTRAP_VERSION \"([0-9]+)\"")
    set(ZORVANE_PACKAGE_VERSION ${CMAKE_MATCH_1})
  elseif(line MATCHES "^#define ZORVANE_COMMIT_HASH \"([0-9a-f]+)\"")
    set(ZORVANE_PACKAGE_COMMIT ${CMAKE_MATCH_1})
  elseif(line MATCHES "^#define ZORVANE_BUILD_TIME \"(([0-9-]+)T[0-9:]+Z)\"")
    set(build_time ${CMAKE_MATCH_1})
    set(ZORVANE_PACKAGE_DATE ${CMAKE_MATCH_2})
  endif()
endforeach()
if(ZORVANE_PACKAGE_VERSION STREQUAL "")
  message(FATAL_ERROR "No build stamp in ${STAMP}: build the project before installing it")
endif()
execute_process(COMMAND date -u -R -d "${build_time}" OUTPUT_VARIABLE ZORVANE_PACKAGE_CHANGELOG_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "Cannot turn the build time ${build_time} into a changelog date")
endif()
set(ZORVANE_HELP_URL "${HELP_URL}")

configure_file(${SOURCE}/${APP_ID}.metainfo.xml.in ${WORK}/${APP_ID}.metainfo.xml @ONLY)
configure_file(${SOURCE}/debian/changelog.in ${WORK}/changelog @ONLY)
# -n: no name or time in the gzip header, so the same build packs to the same bytes.
foreach(pair "${WORK}/changelog|changelog.gz" "${SOURCE}/zorvane-launcher.1|zorvane-launcher.1.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 input)
  list(GET pair 1 output)
  execute_process(COMMAND gzip -n -9 -c ${input} OUTPUT_FILE ${WORK}/${output} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip of ${input} failed")
  endif()
endforeach()

file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/metainfo" TYPE FILE FILES ${WORK}/${APP_ID}.metainfo.xml)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${DOC_DIR}" TYPE FILE FILES ${WORK}/changelog.gz)
# One page tells of both programs.
foreach(program zorvane-launcher zorvane-updater)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/man/man1" TYPE FILE FILES ${WORK}/zorvane-launcher.1.gz
       RENAME ${program}.1.gz)
endforeach()
