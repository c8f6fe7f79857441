# Runs at build time (cmake -P): the manual pages and the Markdown command
# reference from the command tree, the pages gzipped as Debian ships them, and
# the completion scripts `keldra completion <shell>` prints.
#   -DGENERATOR=<keldra-reference> -DKELDRA=<keldra> -DOUT=<dir> -DDATE=<YYYY-MM-DD>
foreach(_v GENERATOR KELDRA OUT DATE)
  if(NOT ${_v})
    message(FATAL_ERROR "BuildReference.cmake: ${_v} is not set")
  endif()
endforeach()

# The build's own environment must not change what the program prints: a bad
# value in one of its variables would fail every invocation.
foreach(_var KELDRA_PROFILE KLDR_ENV KELDRA_API_KEY KLDR_DEBUG KLDR_VERBOSE KLDR_FEATURE_FLAGS KLDR_VERSION)
  unset(ENV{${_var}})
endforeach()
# In a sanitizer build these are build steps, not tests: memory the libraries
# keep until exit must not fail the build.
set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:detect_leaks=0")

execute_process(
  COMMAND ${GENERATOR} --man-dir ${OUT}/man --markdown ${OUT}/docs/commands.md --date ${DATE}
  RESULT_VARIABLE _rc)
if(_rc)
  message(FATAL_ERROR "keldra-reference failed: ${_rc}")
endif()

# -n: no name or time stamp in the header, so the same page gives the same bytes.
file(GLOB _pages ${OUT}/man/*.1)
foreach(_page ${_pages})
  execute_process(COMMAND gzip -9 -n -f -k ${_page} RESULT_VARIABLE _rc)
  if(_rc)
    message(FATAL_ERROR "gzip ${_page} failed: ${_rc}")
  endif()
endforeach()

set(_completion_bash ${OUT}/completion/bash/keldra)
set(_completion_zsh ${OUT}/completion/zsh/_keldra)
set(_completion_fish ${OUT}/completion/fish/keldra.fish)
foreach(_shell bash zsh fish)
  get_filename_component(_dir ${_completion_${_shell}} DIRECTORY)
  file(MAKE_DIRECTORY ${_dir})
  execute_process(COMMAND ${KELDRA} completion ${_shell} OUTPUT_FILE ${_completion_${_shell}}.tmp
                  RESULT_VARIABLE _rc)
  file(SIZE ${_completion_${_shell}}.tmp _size)
  if(_rc OR _size EQUAL 0)
    message(FATAL_ERROR "keldra completion ${_shell} failed: ${_rc}")
  endif()
  file(RENAME ${_completion_${_shell}}.tmp ${_completion_${_shell}})
endforeach()
