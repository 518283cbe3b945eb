# cmake -DSOURCE_DIR=<tree> -P PublicHeaders.cmake
# Fails when a folder includes a header of another folder that the other folder's umbrella
# header does not name.
cmake_minimum_required(VERSION 3.25)

function(check_public_headers folder umbrella)
  set(root ${SOURCE_DIR}/${folder})
  file(STRINGS ${root}/${umbrella} lines REGEX "^#include \"")
  set(public ${umbrella})
  foreach(line ${lines})
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
    list(APPEND public ${header})
  endforeach()
  file(GLOB own RELATIVE ${root} ${root}/*.h)
  foreach(other ${ARGN})
    file(GLOB sources ${SOURCE_DIR}/${other}/*.cpp ${SOURCE_DIR}/${other}/*.h)
    foreach(source ${sources})
      file(STRINGS ${source} includes REGEX "^#include \"")
      foreach(line ${includes})
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
        if(header IN_LIST own AND NOT header IN_LIST public AND NOT EXISTS ${SOURCE_DIR}/${other}/${header})
          message(FATAL_ERROR "${source} includes ${header}, which is ${folder}'s own; "
                              "what other folders may use is in ${folder}/${umbrella}")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

check_public_headers(printers Printers.h service shell)
check_public_headers(service Service.h shell)
check_public_headers(kassix kassix.h printers)
