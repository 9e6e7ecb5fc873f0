/*
 * Ends the process with the sequence's status; main itself never returns.
 */
#include "main/exit.h"
#include "main/main_sequence.h"

int main(int argc, char** argv) { kelvane::end_process(kelvane::run_main_sequence(argc, argv)); }
