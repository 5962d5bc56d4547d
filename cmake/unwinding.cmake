# How the modules' frames behave when a thread's stack is unwound through them.
#
# Up to CPython 3.13, a daemon thread that wants the GIL back once the interpreter has begun to finalise ends with
# pthread_exit(), which unwinds the thread's stack with a forced unwind. The thread may be waiting for the GIL inside
# the modules' frames: after a native section that released it, in a threading.Lock acquisition of a lock section, or
# in any Python code that a module calls (__eq__, __int__, __index__, __float__, a telemetry store's get_metrics, a
# __del__ run by a release). Compiled with C++ exceptions, those frames carry unwind actions: the entry points are
# noexcept, destructors implicitly so, and a forced unwind that reaches such a frame calls std::terminate (SIGABRT at
# interpreter exit). Compiled without them, no frame of the modules has a personality routine or unwind actions: the
# forced unwind walks through them as through the interpreter's own C frames and runs nothing there, which is also
# right, since a destructor run then would release host objects without holding the GIL. The modules throw no C++
# exceptions; one thrown by the C++ library would still end the process, as under noexcept. The unwind tables stay,
# asked for explicitly (the default on x86-64 and arm64 Linux): without them the unwinder could not walk through the
# frames and pthread_exit would abort as well. The entry points stay noexcept: in a build with exceptions, that keeps
# an unwind from running destructors without the GIL.
function(korvane_unwinding target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /EHs-c-)
    target_compile_definitions(${target} PRIVATE _HAS_EXCEPTIONS=0)
  else()
    target_compile_options(${target} PRIVATE -fno-exceptions -fasynchronous-unwind-tables)
  endif()
endfunction()
