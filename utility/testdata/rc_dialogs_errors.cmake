# Bad resource scripts that the dialog tables must refuse, each with the place and what was wrong
# in the message. Run as: cmake -DGENERATOR=cmake/rc_dialogs.cmake -DWORK=DIR -P this file.
set(head "IDD DIALOGEX 0, 0, 10, 10\nBEGIN\n")
set(case_names unclosed_string unknown_statement missing_end not_a_number too_few_fields
               class_not_quoted no_template statement_before_begin)
set(unclosed_string "${head}  LTEXT \"open, 1, 1, 1, 1, 1\nEND\n")
set(unclosed_string_says ":3: a string is not closed")
set(unknown_statement "${head}  LISTBOX 5, 1, 1, 1, 1\nEND\n")
set(unknown_statement_says ":3: IDD: the statement LISTBOX is not one the window model lays out")
set(missing_end "${head}  LTEXT \"a\", 1, 1, 1, 1, 1\n")
set(missing_end_says "the script ends inside a block")
set(not_a_number "${head}  LTEXT \"a\", 1, x, 1, 1, 1\nEND\n")
set(not_a_number_says ":3: a control's position or size is not a number: 'x'")
set(too_few_fields "${head}  PUSHBUTTON \"a, b\", 1, 1, 1\nEND\n")
set(too_few_fields_says ":3: PUSHBUTTON wants 6 fields before its style, has 4")
set(class_not_quoted "${head}  CONTROL \"\", 1, Static, 0, 1, 1, 1, 1\nEND\n")
set(class_not_quoted_says ":3: CONTROL's class must be a quoted name: 'Static'")
set(no_template "IDI_ICON ICON \"a.ico\"\n")
set(no_template_says "no DIALOG or DIALOGEX template")
set(statement_before_begin "IDD DIALOG 0, 0, 10, 10\n  LTEXT \"a\", 1, 1, 1, 1, 1\nBEGIN\nEND\n")
set(statement_before_begin_says ":2: IDD: 'LTEXT \"a\", 1, 1, 1, 1, 1' before BEGIN")

file(MAKE_DIRECTORY "${WORK}")
set(failed "")
foreach(name IN LISTS case_names)
  file(WRITE "${WORK}/${name}.rc" "${${name}}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DRC=${WORK}/${name}.rc -DOUTPUT=${WORK}/${name}.cc -DINCLUDE=x.h
            -DFUNCTION=F -P ${GENERATOR}
    RESULT_VARIABLE result ERROR_VARIABLE error OUTPUT_QUIET TIMEOUT 60)
  string(REGEX REPLACE "[ \t\r\n]+" " " error "${error}")  # CMake wraps its messages
  string(FIND "${error}" "${${name}_says}" at)
  if(result EQUAL 0 OR at EQUAL -1 OR EXISTS "${WORK}/${name}.cc")
    list(APPEND failed ${name})
    message("${name}: exit ${result}, wanted the message '${${name}_says}', got:\n${error}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "accepted or misreported: ${failed}")
endif()
