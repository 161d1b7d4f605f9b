# Third-party libraries, all from Debian packages (scripts/install-deps).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(jsoncpp CONFIG REQUIRED)
find_package(utf8cpp CONFIG REQUIRED)
find_package(date CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# The LZMA SDK ships as sources: the decoder goes into the core library, the encoder into
# the publishing tool.
set(LZMA_SDK_DIR /usr/include/lzma)
if(NOT EXISTS ${LZMA_SDK_DIR}/LzmaDec.c)
  message(FATAL_ERROR "LZMA SDK sources not found in ${LZMA_SDK_DIR} (package lzma-dev)")
endif()
add_library(lzma_sdk_dec STATIC ${LZMA_SDK_DIR}/LzmaDec.c)
target_include_directories(lzma_sdk_dec SYSTEM PUBLIC ${LZMA_SDK_DIR})
target_compile_definitions(lzma_sdk_dec PUBLIC _7ZIP_ST)
target_compile_options(lzma_sdk_dec PRIVATE -w)
add_library(lzma_sdk_enc STATIC ${LZMA_SDK_DIR}/LzmaEnc.c ${LZMA_SDK_DIR}/LzFind.c)
target_include_directories(lzma_sdk_enc SYSTEM PUBLIC ${LZMA_SDK_DIR})
target_compile_definitions(lzma_sdk_enc PUBLIC _7ZIP_ST)
target_compile_options(lzma_sdk_enc PRIVATE -w)

find_package(GTest)
find_package(benchmark)

# Adds every direct subfolder of the current source folder that has a CMakeLists.txt, so a
# new area, tool or benchmark joins the build without editing its parent.
function(zorvane_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
