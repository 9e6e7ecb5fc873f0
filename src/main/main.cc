#include "main/main_sequence.h"

int main(int argc, char** argv) { return kelvane::run_main_sequence(argc, argv); }
