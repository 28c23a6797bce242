// The terminal program.
#include "clock_main.h"

int main(int argc, char** argv) { return clock_main(argc, argv); }
