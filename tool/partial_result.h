// Interrupts while "output.bmp" holds part of a result: the file is emptied first, so no
// truncated picture with a valid header passes for a result, and the run then ends by the
// same signal, so the shell sees the usual status for it.
#pragma once

// From here on SIGINT, SIGTERM and SIGHUP empty the regular file open as fd, then end the
// process by the same signal with its default action. A signal that was ignored when this
// was called stays ignored.
void guard_partial_result(int fd);

// Puts back the actions that guard_partial_result replaced.
void release_partial_result();
