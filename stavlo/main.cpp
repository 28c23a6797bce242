// The PC-link network service.
#include "instructions.h"

int main(int argc, char** argv) { return stavlo_main(argc, argv); }
