// Process entry: the arguments reach run_tool as UTF-8 on every system, and the exit status is
// run_tool's.
#include "platform/os.h"
#include "tool/run_tool.h"

int main(int argc, char** argv) {
    OsArguments arguments = os_arguments(argc, argv);
    return run_tool(arguments.count(), arguments.values.data());
}
