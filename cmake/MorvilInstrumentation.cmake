# Sanitizers and coverage, for every target of the build (the plug-in, its hosts and tests).

if(MORVIL_SANITIZE)
  set(_morvil_sanitize_flags -fsanitize=${MORVIL_SANITIZE} -fno-omit-frame-pointer -g)
  if(MORVIL_SANITIZE MATCHES "undefined")
    # RapidJSON 1.1.0's internal/stack.h applies an offset to a null pointer on every parse;
    # that one check is off, every other one is fatal.
    list(APPEND _morvil_sanitize_flags -fno-sanitize-recover=all -fno-sanitize=pointer-overflow)
  endif()
  add_compile_options(${_morvil_sanitize_flags})
  add_link_options(${_morvil_sanitize_flags})
endif()

if(MORVIL_COVERAGE)
  # Atomic counters: the concurrency tests update them from many threads at once.
  add_compile_options(--coverage -O0 -fno-inline -fprofile-update=atomic)
  add_link_options(--coverage)
endif()

if(MORVIL_LIBFUZZER)
  # Coverage feedback from every target, the plug-in included.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
