# Sanitizer builds, the same for the extension modules and the C++ tests: KORVANE_SANITIZE=address,undefined (or
# thread) instruments a target with that -fsanitize= list. Every report is fatal (no recovery), and frame pointers
# stay for readable stacks.
set(KORVANE_SANITIZE "" CACHE STRING "Comma-separated -fsanitize= list, e.g. address,undefined or thread")

function(korvane_sanitize target)
  if(KORVANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${KORVANE_SANITIZE} -fno-omit-frame-pointer
                                             -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${KORVANE_SANITIZE})
  endif()
endfunction()
