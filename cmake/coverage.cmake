# Coverage builds, read by .ci/coverage: KORVANE_COVERAGE=ON instruments a target for gcov (arc counters and notes
# beside its object files, counts written when the process exits) without optimisation, so that every line and
# branch of the source stays its own in the report. Counters are updated atomically: the modules run native code
# in several threads at once with the interpreter lock released.
option(KORVANE_COVERAGE "Instrument for gcov line and branch coverage" OFF)

function(korvane_coverage target)
  if(KORVANE_COVERAGE)
    target_compile_options(${target} PRIVATE --coverage -O0 -g -fprofile-update=atomic)
    target_link_options(${target} PRIVATE --coverage)
  endif()
endfunction()
