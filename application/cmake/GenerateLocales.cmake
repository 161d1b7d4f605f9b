# cmake -DLOCALE_DIR=<folder of *.json> -DOUTPUT=<file.cpp> -P GenerateLocales.cmake
# Compiles the localization catalogs into the program as the read-only set "locale".
include(${CMAKE_CURRENT_LIST_DIR}/EmbedText.cmake)

file(GLOB catalogs RELATIVE "${LOCALE_DIR}" "${LOCALE_DIR}/*.json")
list(SORT catalogs)
set(entries "")
foreach(name ${catalogs})
  zorvane_file_to_literal("${LOCALE_DIR}/${name}" literal)
  file(SIZE "${LOCALE_DIR}/${name}" size)
  string(APPEND entries "    {\"${name}\", std::string_view(${literal}, ${size})},\n")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated from application/localization/locale/*.json by the build; do not edit.
#include \"localization/LocaleCatalogs.h\"

namespace localization::generated {

const CatalogFile catalogFiles[] = {
${entries}};
const std::size_t catalogFileCount = sizeof(catalogFiles) / sizeof(catalogFiles[0]);

} // namespace localization::generated
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
