# Turns a file's bytes into a C++ string literal (every byte as a \x escape, so any content,
# NUL and non-UTF-8 bytes included, survives), split over lines of 32 bytes.
function(zorvane_file_to_literal file out_var)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "(................................................................)" "\\1\"\n    \"" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  set(${out_var} "\"${hex}\"" PARENT_SCOPE)
endfunction()

# Escapes text for use inside a JSON string.
function(zorvane_json_escape text out_var)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()
