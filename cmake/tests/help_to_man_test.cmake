# cmake -DWORK=DIR -P help_to_man_test.cmake: runs cmake/help_to_man.cmake on a help text with every
# kind of line it treats apart and with the characters roff, or a CMake list, would misread, and
# compares the page with the one expected.
set(program ${WORK}/fake-program)
file(WRITE ${program} [==[#!/bin/sh
cat <<'HELP'
usage: fake [OPTIONS] URL
       fake --list [a;b]

Does things; see [below].
.not a request, 'nor this

Commands:
  run NAME              runs it \
                        (a backslash ends the line above)
  -x, --flag            a flag

Examples follow, after which there is more to say:
  fake run x

Exit status: 0 success.
HELP
]==])
file(CHMOD ${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND ${CMAKE_COMMAND} -DPROGRAM=${program} -DOUTPUT=${WORK}/fake.1 -DNAME=fake
  "-DSUMMARY=a fake program" "-DSOURCE=fake 1.0" -P ${CMAKE_CURRENT_LIST_DIR}/../help_to_man.cmake
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help_to_man.cmake failed")
endif()
file(READ ${WORK}/fake.1 page)
string(REGEX REPLACE "\"[0-9]+-[0-9]+-[0-9]+\"" "\"DATE\"" page "${page}")
set(expected [==[.TH "FAKE" 1 "DATE" "fake 1.0" "User Commands"
.SH NAME
fake \- a fake program
.SH SYNOPSIS
.nf
fake [OPTIONS] URL
fake \-\-list [a;b]
.fi
.SH DESCRIPTION
Does things; see [below].
\&.not a request, 'nor this
.SH "COMMANDS"
.nf
  run NAME              runs it \e
                        (a backslash ends the line above)
  \-x, \-\-flag            a flag
.fi
.PP
Examples follow, after which there is more to say:
.nf
  fake run x
.fi
.PP
Exit status: 0 success.
]==])
if(NOT page STREQUAL expected)
  message(FATAL_ERROR "help_to_man.cmake wrote:\n${page}\ninstead of:\n${expected}")
endif()
