# Writes a text file for Windows readers: IN with CR LF line ends as OUT, or, with GROFF given,
# the manual page IN rendered to plain ASCII text (no bold or underline sequences) as OUT.
# Usage: cmake -DIN=<file> -DOUT=<file> [-DGROFF=<groff>] -P text_for_windows.cmake
if(GROFF)
  execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou ${IN}
    OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${GROFF} failed on ${IN}: ${status}")
  endif()
else()
  file(READ ${IN} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
