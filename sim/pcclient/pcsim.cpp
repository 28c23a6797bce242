// pcsim ADDRESS PORT COMMAND...: connects to the service as the PC, checks
// the greeting, answers, sends each command and prints its reply.
#include <cstdio>
#include <cstdlib>

#include "pcclient.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: pcsim ADDRESS PORT [COMMAND;]...\n");
    return 2;
  }
  sim::PcClient pc;
  if (!pc.connect(argv[1], atoi(argv[2]))) return fprintf(stderr, "pcsim: no connection\n"), 1;
  if (!pc.read_greeting()) return fprintf(stderr, "pcsim: bad greeting\n"), 1;
  printf("serial %u\n", pc.serial());
  pc.answer();
  for (int i = 3; i < argc; ++i) {
    sim::Reply r = pc.command(argv[i]);
    printf("%s", r.raw.c_str());
    if (!r.complete) return fprintf(stderr, "pcsim: incomplete reply\n"), 1;
  }
  return 0;
}
