# The instrumented builds: QUORVEL_SANITIZE and QUORVEL_FUZZ. Each flag is
# tried on the C++ compiler when configuring, compiled and linked, so that a
# compiler or a system without a sanitizer's runtime fails here, naming the
# flag, rather than in the middle of the build or at the first test.

# quorvel_require_flags(<what asks for them> <flag>...): each flag with the
# ones before it, so that the message names the first that fails. A flag
# taken is remembered in the cache; one refused is tried again next time.
function(quorvel_require_flags purpose)
  set(source ${PROJECT_BINARY_DIR}/CMakeFiles/quorvel_flags/main.cpp)
  file(WRITE ${source} "int main() { return 0; }\n")
  set(tried "")
  foreach(flag IN LISTS ARGN)
    list(APPEND tried ${flag})
    string(MAKE_C_IDENTIFIER "QUORVEL_CXX_TAKES_${tried}" result)
    if(${result})
      continue()
    endif()
    # Given to the linker as libraries, which CMake passes on as flags when
    # they begin with a dash: LINK_OPTIONS needs CMake 3.14.
    try_compile(taken ${PROJECT_BINARY_DIR}/CMakeFiles/quorvel_flags SOURCES ${source}
      COMPILE_DEFINITIONS ${tried} LINK_LIBRARIES ${tried} OUTPUT_VARIABLE said)
    # A driver that only warns of a flag it ignores has not taken it.
    if(taken AND NOT said MATCHES "unrecognized|unknown argument|unsupported|not supported|unused")
      set(${result} TRUE CACHE INTERNAL "${tried} taken by the C++ compiler")
      continue()
    endif()
    string(REGEX MATCHALL "[^\n]*(error|warning|cannot find)[^\n]*" words "${said}")
    list(REMOVE_DUPLICATES words)
    string(REPLACE ";" "\n  " words "${words}")
    message(FATAL_ERROR "${purpose} needs ${flag}, which the C++ compiler ${CMAKE_CXX_COMPILER} "
      "(${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}) does not take when compiling and "
      "linking. Install this compiler's sanitizer runtimes (for g++: libasan, libubsan, libtsan; "
      "for clang: libclang-rt-N-dev) or choose another with -DCMAKE_CXX_COMPILER. The compiler "
      "said:\n  ${words}\n")
  endforeach()
endfunction()

if(QUORVEL_FUZZ)
  set(QUORVEL_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=all)
  quorvel_require_flags("QUORVEL_FUZZ" ${QUORVEL_FUZZ_FLAGS})
  add_compile_options(${QUORVEL_FUZZ_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUORVEL_SANITIZE)
  set(QUORVEL_SANITIZE_FLAGS -fsanitize=${QUORVEL_SANITIZE} -fno-omit-frame-pointer
      -fno-sanitize-recover=all)
  quorvel_require_flags("QUORVEL_SANITIZE=${QUORVEL_SANITIZE}" ${QUORVEL_SANITIZE_FLAGS})
  add_compile_options(${QUORVEL_SANITIZE_FLAGS})
  add_link_options(-fsanitize=${QUORVEL_SANITIZE})
endif()
