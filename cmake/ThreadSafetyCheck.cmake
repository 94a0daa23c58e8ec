# Runs clang's thread-safety analysis over one set of sources whose locks are
# annotated (GCC, which builds the code, ignores the marks). Called as a
# test: cmake -DCLANGXX=... -DSOURCE_DIR=... -DSET=framework|serial|bus -P
# this file. Any finding fails the check and is printed with the file and
# line.
#   framework  platform/wdf: the queue, target and request locks
#   serial     base/diag/src, in both builds: the port's spin locks and wait lock
#   bus        bus/: the driver's list of parent devices
set(flags -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -Wno-multichar)
set(variants "")
if(SET STREQUAL "framework")
  file(GLOB_RECURSE sources ${SOURCE_DIR}/platform/wdf/*.cpp)
  list(APPEND flags -I${SOURCE_DIR}/platform/include -I${SOURCE_DIR}/platform)
  set(variants "-DVORN_PLAIN")
elseif(SET STREQUAL "serial")
  file(GLOB sources ${SOURCE_DIR}/base/diag/src/*.cpp)
  list(APPEND flags -I${SOURCE_DIR}/platform/include -I${SOURCE_DIR}/common -I${SOURCE_DIR}/base/diag/src
       -DVORN_REGISTRY_SERIAL)
  set(variants "-DVORN_HIGH_SPEED_PORT_BUILD" "-DVORN_DIAG_PORT_BUILD")
elseif(SET STREQUAL "bus")
  file(GLOB sources ${SOURCE_DIR}/bus/*.cpp)
  list(APPEND flags -I${SOURCE_DIR}/platform/include -I${SOURCE_DIR}/common -I${SOURCE_DIR}/bus)
  set(variants "-DVORN_PLAIN")
else()
  message(FATAL_ERROR "SET must be framework, serial or bus")
endif()
set(findings 0)
set(count 0)
foreach(variant IN LISTS variants)
  foreach(src IN LISTS sources)
    math(EXPR count "${count} + 1")
    execute_process(
      COMMAND ${CLANGXX} ${flags} ${variant} ${src}
      RESULT_VARIABLE rc
      OUTPUT_VARIABLE out
      ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      message("${out}")
      math(EXPR findings "${findings} + 1")
    endif()
  endforeach()
endforeach()
if(findings GREATER 0)
  message(FATAL_ERROR "thread-safety analysis: ${findings} of ${count} ${SET} compilations fail")
endif()
message("thread-safety analysis: ${count} ${SET} compilations clean")
