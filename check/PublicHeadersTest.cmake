# cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -P PublicHeadersTest.cmake
# The header check on copies of the tree, each with one include planted in a new file: an
# include of another folder's own header must fail the check with the planted file named, one
# the other folder's umbrella names must pass, and so must the untouched tree.
cmake_minimum_required(VERSION 3.25)

set(folders common imaging kassix ports printers service shell)

# folder of the planted file | header it includes | pass or fail
set(cases
  "shell|LabelController.h|fail"     # printers/label is printers' own
  "service|PortListMng.h|fail"       # the port manager is the port layer's own
  "shell|PortCom.h|fail"
  "printers/label|PortComDevice.h|fail"  # a subfolder of an including folder is read too
  "printers|qn4port.h|fail"          # ports/export is the port layer's own
  "shell|PosController.h|fail"
  "shell|HttpServiceLink.h|fail"
  "printers|KassixSession.h|fail"
  "shell|Ports.h|pass"
  "printers/label|ZRKDeviceTable.h|pass"  # named by ports/Ports.h
  "shell|Printers.h|pass"
  "shell|WebPrintData.h|pass"
  "service|XString.h|pass"
)

function(copy_tree dest)
  file(REMOVE_RECURSE ${dest})
  foreach(folder ${folders})
    file(COPY ${SOURCE_DIR}/${folder} DESTINATION ${dest}
      FILES_MATCHING PATTERN "*.h" PATTERN "*.cpp")
  endforeach()
endfunction()

function(run_check tree out_result out_output)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${CMAKE_CURRENT_LIST_DIR}/PublicHeaders.cmake
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

set(tree ${WORK_DIR}/tree)
set(failures 0)

copy_tree(${tree})
run_check(${tree} result output)
if(NOT result EQUAL 0)
  message(SEND_ERROR "the untouched tree fails the check:\n${output}")
  math(EXPR failures "${failures} + 1")
endif()

foreach(case ${cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 folder)
  list(GET fields 1 header)
  list(GET fields 2 expected)
  set(planted ${tree}/${folder}/PlantedInclude.cpp)
  file(WRITE ${planted} "#include \"${header}\"\n")
  run_check(${tree} result output)
  file(REMOVE ${planted})
  # CMake wraps its messages: compare with the line breaks folded.
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")
  if(expected STREQUAL "pass" AND NOT result EQUAL 0)
    message(SEND_ERROR "${folder}/ including ${header} fails the check:\n${output}")
    math(EXPR failures "${failures} + 1")
  elseif(expected STREQUAL "fail" AND result EQUAL 0)
    message(SEND_ERROR "${folder}/ including ${header} passes the check")
    math(EXPR failures "${failures} + 1")
  elseif(expected STREQUAL "fail" AND NOT flat MATCHES "PlantedInclude.cpp includes ${header}, which is")
    message(SEND_ERROR "${folder}/ including ${header} fails for another reason:\n${output}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

file(REMOVE_RECURSE ${tree})
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} header-check case(s) wrong")
endif()
