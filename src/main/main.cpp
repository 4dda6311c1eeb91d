/*
 * Runs the command line and ends the process with its status.
 */
#include "main/cli.h"
#include "main/window_start.h"
#include "platform/process_end.h"

int main(int argc, char** argv) {
  vexa::end_process(vexa::run_main(argc, argv, vexa::start_window));
}
