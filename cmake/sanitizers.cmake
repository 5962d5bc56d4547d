# Sanitizer builds, the same for the extension modules and the C++ tests: KORVANE_SANITIZE=address,undefined (or
# thread) instruments a target with that -fsanitize= list. Every report is fatal (no recovery), and frame pointers
# stay for readable stacks.
# The fuzzing build (.ci/fuzz: clang, fuzzer-no-link,address,undefined) runs under atheris's preloaded ASan +
# libFuzzer runtime, which carries UBSan's C checks but not its C++ ones: vptr and function stay off there.
set(KORVANE_SANITIZE "" CACHE STRING "Comma-separated -fsanitize= list, e.g. address,undefined or thread")

function(korvane_sanitize target)
  if(KORVANE_SANITIZE)
    set(options -fsanitize=${KORVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    if(KORVANE_SANITIZE MATCHES "fuzzer-no-link" AND KORVANE_SANITIZE MATCHES "undefined")
      list(APPEND options -fno-sanitize=vptr,function)
    endif()
    target_compile_options(${target} PRIVATE ${options})
    target_link_options(${target} PRIVATE -fsanitize=${KORVANE_SANITIZE})
  endif()
endfunction()
