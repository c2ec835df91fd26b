# Shared compile settings: every target of the project links vorn_settings.
add_library(vorn_settings INTERFACE)
target_compile_options(vorn_settings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(VORN_WERROR)
  target_compile_options(vorn_settings INTERFACE -Werror)
endif()
if(VORN_SANITIZE)
  target_compile_options(vorn_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(vorn_settings INTERFACE -fsanitize=address,undefined)
endif()
if(VORN_FUZZ)
  # Everything is instrumented for coverage and checked by the sanitizers;
  # only the fuzz targets themselves link libFuzzer's main.
  target_compile_options(vorn_settings INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(vorn_settings INTERFACE -fsanitize=address,undefined)
endif()
target_include_directories(vorn_settings INTERFACE ${PROJECT_SOURCE_DIR})
