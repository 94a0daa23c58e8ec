# Runs clang's thread-safety analysis over the framework's sources (the
# locks are annotated in the headers; GCC, which builds the code, ignores the
# marks). Called as a test: cmake -DCLANGXX=... -DSOURCE_DIR=... -P this file.
# Any finding fails the check and is printed with the file and line.
file(GLOB_RECURSE sources ${SOURCE_DIR}/platform/wdf/*.cpp)
set(findings 0)
foreach(src IN LISTS sources)
  execute_process(
    COMMAND ${CLANGXX} -std=c++20 -fsyntax-only -I${SOURCE_DIR}/platform/include -I${SOURCE_DIR}/platform
            -Wthread-safety -Werror=thread-safety -Wno-multichar ${src}
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message("${out}")
    math(EXPR findings "${findings} + 1")
  endif()
endforeach()
list(LENGTH sources count)
if(findings GREATER 0)
  message(FATAL_ERROR "thread-safety analysis: ${findings} of ${count} framework sources fail")
endif()
message("thread-safety analysis: ${count} framework sources clean")
