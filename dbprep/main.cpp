// dbprep: takes no arguments; any that are given are ignored.
#include "dbprep/dbprep.h"

int main() {
  dbprep::TSystemHost host;
  return dbprep::RunProgram(host);
}
